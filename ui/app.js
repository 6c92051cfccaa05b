'use strict';

// The wizard page: model, memory card, download, write and claim, or the guided set-up, plus the
// update notice. Commands go to the program through its page bridge; in a plain browser the
// built-in preview answers them instead.

const STEPS = ['model', 'media', 'download', 'write', 'claim'];
const GUIDED_STEPS_FLOW = ['model', 'guided', 'claim'];
const ALL_PANELS = ['model', 'media', 'download', 'write', 'guided', 'claim'];
const TW_UPDATE_DISMISSED_KEY = 'tarnwick-update-dismissed';
const WRITE_POLL_MS = 400;
const EXIT_DELAY_MS = 1500;
const COPIED_MS = 1600;

const state = {
  step: 'model',
  catalog: null,
  machines: null,
  machineSel: null,
  modelId: null,
  claimVia: null,
  media: [],
  mediaId: null,
  imageVerified: false,
  appVersion: null,
  guidedFlow: false,
  guided: null,
  writing: false,
  writeDone: false,
  // What the status lines and bars are drawn from, so that a redraw in any language tells the same.
  download: 'idle',
  downloadError: null,
  writePhase: null,
  writePct: 0,
  confirmOpen: false,
  chosenCard: null,
};

// `failure`, `progress` and `launched` say which view the banner shows, and `note` the key of the
// footer's check line, so that a language change draws the same view again.
const upd = { check: null, busy: false, retryStage: null, failure: null, progress: null, launched: false, note: null };

const $ = (id) => document.getElementById(id);
const show = (id, visible) => {
  $(id).hidden = !visible;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- Preview backend: answers every command when no bridge is present ----

const SAMPLE_CATALOG = {
  schema: 1,
  generated_at: '2026-11-02T08:00:00Z',
  models: [
    {
      id: 'orin-nano-super-devkit',
      name_key: 'model.orinNanoSuperDevkit',
      jetpack: '6.2',
      l4t: '36.4.3',
      min_media_bytes: 59000000000,
      images: [],
    },
  ],
};

const SAMPLE_MEDIA = [
  {
    device: {
      position_id: 'sim:1',
      model: 'Generic USB Card Reader',
      serial: 'SIM0001',
      capacity_bytes: 63000000000,
      bus: 'usb',
      removable: true,
      is_system: false,
      whole: true,
      hosts_app_data: false,
      fingerprint: { fs_kind: 'exFAT', volume_label: 'PHOTOS', used_bytes: 11200000000 },
    },
    listed: true,
    selectable: true,
    reasons: [],
    high_risk: false,
    fingerprint_summary: 'exFAT \u00b7 卷标 PHOTOS \u00b7 已用约 11.2 GB',
  },
];

const SAMPLE_UPDATE_CHECK = {
  available: true,
  current_version: '0.1.2',
  latest_version: '0.2.0',
  notes: 'Faster card checks and clearer error messages.',
  pub_date: '2026-11-20T09:00:00Z',
  forced: false,
  file_key: 'darwin-aarch64-dmg',
  size_bytes: 18000000,
};

const CARD_STEP_KEYS = ['step.model', 'step.media', 'step.download', 'step.write', 'step.claim'];
const RECOVERY_STEPS = [
  'flow.step.prepare',
  'flow.step.recoveryMode',
  'flow.step.connectUsb',
  'flow.step.verifyPackage',
  'flow.step.flashBsp',
  'flow.step.firstBoot',
];
const GUIDED_STEP_KEYS = ['flow.step.guideLocalPage', 'flow.step.guideTriggerInstall', 'flow.step.guidePreflight'];

function sampleMachine(fields) {
  return {
    modules: [],
    ram_options: [],
    min_ram_bytes: 8000000000,
    min_storage_bytes: 128000000000,
    platform: 'nvidia_jetson',
    min_media_bytes: null,
    requires_gigabit: true,
    boot_class: 'removable_media',
    boot_key: 'machines.bootCard',
    tiers: { tier_a: false, tier_b: true, script_path: true },
    status: 'defined_pending_acceptance',
    acceptance: null,
    flow: { kind: 'media_write', package: null, step_keys: CARD_STEP_KEYS },
    dt_model_hints: [],
    note_key: null,
    ...fields,
  };
}

function sampleRecoveryMachine(id, nameKey, vendor, moduleLabel, ramOptions, status, vendorKey, noteKey) {
  return sampleMachine({
    id,
    name_key: nameKey,
    vendor,
    module_label: moduleLabel,
    modules: ['orin_nx16'],
    ram_options: ramOptions,
    boot_class: 'internal_nvme_recovery',
    boot_key: 'machines.bootNvme',
    status,
    flow: {
      kind: 'recovery_flash',
      package: { vendor_key: vendorKey, validation: 'sha256_pinned' },
      step_keys: RECOVERY_STEPS,
    },
    note_key: noteKey,
  });
}

function samplePiMachine(id, nameKey, moduleLabel, ramBytes, gigabit) {
  return sampleMachine({
    id,
    name_key: nameKey,
    vendor: 'Raspberry Pi',
    module_label: moduleLabel,
    modules: [id === 'raspberry-pi-zero-2w' ? 'pi_zero_2w' : 'pi5'],
    ram_options: [ramBytes],
    min_ram_bytes: ramBytes,
    min_storage_bytes: 16000000000,
    platform: 'raspberry_pi',
    min_media_bytes: 16000000000,
    requires_gigabit: gigabit,
    acceptance: { mem_total_bytes: null, accepted_on: null, accepted_by: null, evidence: null },
    note_key: 'machines.notePiImagePending',
  });
}

function sampleRejected(id, nameKey, lowRam) {
  return {
    id,
    name_key: nameKey,
    modules: ['orin_nano4'],
    ram_bytes: 4000000000,
    reason_key: 'reject.memoryBelowFloor',
    dt_model_hints: [],
    requires_low_ram: lowRam,
  };
}

const PENDING = 'defined_pending_acceptance';
const SAMPLE_MACHINES = {
  supported: [
    sampleMachine({
      id: 'orin-nano-super-devkit',
      name_key: 'model.orinNanoSuperDevkit',
      vendor: 'NVIDIA',
      module_label: 'Jetson Orin Nano 8GB',
      modules: ['orin_nano8'],
      ram_options: [8000000000],
      min_storage_bytes: 59000000000,
      min_media_bytes: 59000000000,
      tiers: { tier_a: true, tier_b: true, script_path: true },
      status: 'certified',
    }),
    sampleRecoveryMachine(
      'seeed-recomputer-j3011',
      'model.seeedRecomputerJ3011',
      'Seeed',
      'Jetson Orin Nano 8GB',
      [8000000000],
      'certified',
      'flow.pkg.seeed',
      null,
    ),
    sampleRecoveryMachine(
      'seeed-recomputer-j4012',
      'model.seeedRecomputerJ4012',
      'Seeed',
      'Jetson Orin NX 16GB',
      [16000000000],
      PENDING,
      'flow.pkg.seeed',
      null,
    ),
    sampleRecoveryMachine(
      'advantech-air-020r-s7a1u',
      'model.advantechAir020',
      'Advantech',
      'Jetson Orin Nano 8GB',
      [8000000000],
      PENDING,
      'flow.pkg.advantech',
      null,
    ),
    sampleRecoveryMachine(
      'aaeon-boxer-8653ai',
      'model.aaeonBoxer8653ai',
      'AAEON',
      'Jetson Orin NX 8GB/16GB',
      [8000000000, 16000000000],
      PENDING,
      'flow.pkg.aaeon',
      'machines.noteBoxerPoe',
    ),
    samplePiMachine('raspberry-pi-5-4gb', 'model.raspberryPi5_4gb', 'Raspberry Pi 5 4GB', 4000000000, true),
    samplePiMachine('raspberry-pi-5-2gb', 'model.raspberryPi5_2gb', 'Raspberry Pi 5 2GB', 2000000000, true),
    samplePiMachine('raspberry-pi-5-8gb', 'model.raspberryPi5_8gb', 'Raspberry Pi 5 8GB', 8000000000, true),
    samplePiMachine('raspberry-pi-zero-2w', 'model.raspberryPiZero2w', 'Raspberry Pi Zero 2 W', 512000000, false),
  ],
  rejected: [
    sampleRejected('seeed-recomputer-j3010', 'model.seeedRecomputerJ3010', false),
    sampleRejected('advantech-air-020-4gb', 'model.advantechAir0204gb', false),
    sampleRejected('aaeon-boxer-8621ai-4gb', 'model.aaeonBoxer8621ai4gb', true),
  ],
};

const mockWizard = {
  guidedBranch: null,
  guidedDone: false,
  guidedRefreshes: 0,
  writePhase: null,
  writeBytes: 0,
  verifyBytes: 0,
  writeActive: false,
  writeDone: false,
  injectPreset: null,
};
let mockUpdatePending = null;

const mockFail = (code, params = {}) => Promise.reject({ code, params });
const sampleMachineById = (id) => SAMPLE_MACHINES.supported.find((m) => m.id === id) || null;

function mockWizardGet() {
  return {
    step: state.step,
    model_id: state.modelId,
    machine_id: state.machineSel,
    media_position_id: state.mediaId,
    image_verified: state.imageVerified,
    write_active: mockWizard.writeActive,
    write_done: mockWizard.writeDone,
    write_phase: mockWizard.writePhase,
    write_bytes: mockWizard.writeBytes,
    verify_bytes: mockWizard.verifyBytes,
    guided_branch: mockWizard.guidedBranch,
    guided_done: mockWizard.guidedDone,
    firmware_branch_rounds: 0,
    inject_preset: mockWizard.injectPreset,
  };
}

function mockResetGuided() {
  mockWizard.guidedBranch = null;
  mockWizard.guidedDone = false;
  mockWizard.guidedRefreshes = 0;
  mockWizard.injectPreset = null;
}

async function mockWriteExecute() {
  Object.assign(mockWizard, { writeActive: true, writePhase: 'awaiting_elevation', writeBytes: 0, verifyBytes: 0 });
  await sleep(700);
  Object.assign(mockWizard, { writePhase: 'writing', writeBytes: 300000000 });
  await sleep(700);
  Object.assign(mockWizard, { writePhase: 'verifying', verifyBytes: 300000000 });
  await sleep(700);
  if (mockWizard.injectPreset !== null) {
    mockWizard.writePhase = 'injecting';
    await sleep(700);
  }
  Object.assign(mockWizard, { writeActive: false, writeDone: true, writePhase: null });
  return mockWizardGet();
}

async function mockUpdateInstall() {
  if (mockUpdatePending === null) {
    return mockFail('EF-UPD-NOFILE', { detail: 'no pending update; run update_check first' });
  }
  const taken = mockUpdatePending;
  mockUpdatePending = null;
  if (window.__TW_MOCK_FAIL_INSTALL__) {
    mockUpdatePending = taken;
    return mockFail('EF-DL-HASH', { expected: 'aaaa', got: 'bbbb' });
  }
  for (const done of [0, 25, 50, 75, 100]) {
    setUpdateProgress(done, 100);
    await sleep(120);
  }
  return 'launched';
}

const MOCK_COMMANDS = {
  catalog_fetch: async () => SAMPLE_CATALOG,
  machines_list: async () => SAMPLE_MACHINES,
  media_list: async () => SAMPLE_MEDIA,
  wizard_get: async () => mockWizardGet(),
  wizard_select_model: async (args) => {
    const machine = sampleMachineById(args.modelId);
    state.modelId = args.modelId;
    state.machineSel = null;
    state.guidedFlow = machine !== null && machine.flow.kind === 'recovery_flash';
    mockResetGuided();
    return mockWizardGet();
  },
  wizard_select_machine: async (args) => {
    const machine = sampleMachineById(args.machineId);
    if (machine === null) return mockFail('EF-MODEL-UNKNOWN');
    if (machine.flow.kind !== 'recovery_flash') return mockFail('EF-MODEL-TIER', { model: args.machineId });
    state.machineSel = args.machineId;
    state.modelId = null;
    state.mediaId = null;
    state.imageVerified = false;
    return mockWizardGet();
  },
  wizard_clear_selection: async () => {
    state.modelId = null;
    state.machineSel = null;
    state.mediaId = null;
    state.imageVerified = false;
    state.guidedFlow = false;
    mockResetGuided();
    return mockWizardGet();
  },
  wizard_select_media: async (args) => {
    state.mediaId = args.positionId;
    return mockWizardGet();
  },
  download_and_verify: async () => {
    await sleep(900);
    state.imageVerified = true;
    return mockWizardGet();
  },
  wizard_guided_update: async () => {
    mockWizard.guidedRefreshes += 1;
    mockWizard.guidedBranch = 'script_path';
    mockWizard.guidedDone = mockWizard.guidedRefreshes >= 2;
    const checklist = GUIDED_STEP_KEYS.map((key, i) => ({ key, done: i < 2 || mockWizard.guidedDone }));
    return { wizard: mockWizardGet(), branch: 'script_path', checklist };
  },
  wizard_complete_guided: async () => (mockWizard.guidedDone ? mockWizardGet() : mockFail('EF-WIZARD-STATE')),
  wizard_set_inject_preset: async (args) => {
    const preset = args.preset === undefined ? null : args.preset;
    const machine = sampleMachineById(state.modelId);
    if (preset !== null && (machine === null || machine.platform !== 'raspberry_pi')) {
      return mockFail('EF-INJECT-INVALID');
    }
    mockWizard.injectPreset = preset;
    return mockWizardGet();
  },
  write_execute: () => mockWriteExecute(),
  update_current_version: async () => '0.1.2',
  update_check: async () => {
    if (window.__TW_MOCK_FAIL_CHECK__) return mockFail('EF-NET-OFFLINE', { detail: 'mock offline' });
    mockUpdatePending = SAMPLE_UPDATE_CHECK;
    return SAMPLE_UPDATE_CHECK;
  },
  update_install: () => mockUpdateInstall(),
};

function mockInvoke(cmd, args) {
  const handler = Object.prototype.hasOwnProperty.call(MOCK_COMMANDS, cmd) ? MOCK_COMMANDS[cmd] : null;
  return handler ? handler(args) : mockFail('EF-WIZARD-STATE');
}

// ---- Command route, fixed once when the script loads ----

const pageBridge = window.__TARNWICK__ && typeof window.__TARNWICK__.invoke === 'function' ? window.__TARNWICK__ : null;
const lowBridge =
  window.__TARNWICK_INTERNALS__ && typeof window.__TARNWICK_INTERNALS__.invoke === 'function'
    ? window.__TARNWICK_INTERNALS__
    : null;

const route = pageBridge
  ? (cmd, args) => pageBridge.invoke(cmd, args)
  : lowBridge
    ? (cmd, args) => lowBridge.invoke(cmd, args || {})
    : (cmd, args) => mockInvoke(cmd, args);

function call(cmd, args = {}) {
  try {
    return Promise.resolve(route(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// A command for something the user did: a refusal is shown in the error box and comes back as FAILED.
const FAILED = Symbol('failed');

async function attempt(cmd, args = {}) {
  try {
    return await call(cmd, args);
  } catch (e) {
    showErr(e);
    return FAILED;
  }
}

// ---- Error box ----

function showErr(error) {
  showMessage(errText(error));
}

function showMessage(text) {
  $('errBox').textContent = text;
  show('errBox', true);
}

function clearErr() {
  show('errBox', false);
}

// ---- Small drawing helpers ----

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const ACTIVATING_KEYS = ['Enter', ' '];

// A list card: its id for finding it again, its name, an extra class mark, and what a click does.
// A card that can be chosen is reached with Tab and chosen with Enter or Space as well.
function cardNode(id, name, mark, onClick) {
  const card = el('div', mark ? 'card ' + mark : 'card');
  card.dataset.id = id;
  card.appendChild(el('div', 'name', name));
  if (!onClick) return card;
  card.tabIndex = 0;
  card.setAttribute('role', 'button');
  card.setAttribute('aria-pressed', String(card.classList.contains('selected')));
  card.addEventListener('click', onClick);
  card.addEventListener('keydown', (e) => {
    if (!ACTIVATING_KEYS.includes(e.key) || e.repeat) return;
    e.preventDefault();
    onClick();
  });
  return card;
}

// Drawing a list anew replaces its cards: the focus stays on the card of the same id.
function redrawCards(list, fill) {
  const focused = list.contains(document.activeElement) ? document.activeElement.dataset.id : undefined;
  list.textContent = '';
  fill();
  if (focused === undefined) return;
  const again = [...list.children].find((card) => card.dataset.id === focused);
  if (again) again.focus();
}

const selectedMark = (selected) => (selected ? 'selected' : '');

function setBar(id, pct) {
  $(id).style.width = pct + '%';
}

const roundHalfUp = (x) => Math.floor(x + 0.5);
const flowSteps = () => (state.guidedFlow ? GUIDED_STEPS_FLOW : STEPS);
const machineById = (id) => (state.machines ? state.machines.supported.find((m) => m.id === id) || null : null);
const catalogModel = (id) => (state.catalog ? state.catalog.models.find((m) => m.id === id) || null : null);
const statusText = (machine) =>
  t(machine.status === 'certified' ? 'machines.statusCertified' : 'machines.statusPending');

// ---- Step bar and panels ----

function renderSteps() {
  const bar = $('stepsBar');
  bar.textContent = '';
  const steps = flowSteps();
  const current = steps.indexOf(state.step);
  steps.forEach((step, i) => {
    const mark = i === current ? ' active' : current >= 0 && i < current ? ' done' : '';
    bar.appendChild(el('li', 'step' + mark, i + 1 + '. ' + t('step.' + step)));
  });
  for (const panel of ALL_PANELS) show('panel-' + panel, panel === state.step);
  if (state.step === 'claim') renderClaimPanel();
  $('backBtn').style.visibility = state.step === 'model' ? 'hidden' : 'visible';
  updateNext();
}

function updateNext() {
  const enabled = {
    model: state.modelId !== null || state.machineSel !== null,
    media: state.mediaId !== null,
    download: true,
    write: state.writeDone,
    guided: state.guided !== null && state.guided.done === true,
    claim: false,
  };
  $('nextBtn').disabled = !enabled[state.step];
}

// ---- Model step ----

function renderModels() {
  const list = $('modelList');
  const models = state.catalog ? state.catalog.models : [];
  show('modelEmpty', models.length === 0);
  redrawCards(list, () => {
    for (const model of models) {
      const card = cardNode(model.id, t(model.name_key), selectedMark(model.id === state.modelId), () =>
        selectCatalogModel(model.id),
      );
      const meta = el('div', 'meta', model.jetpack ? 'JetPack ' + model.jetpack + ' \u00b7 L4T ' + model.l4t : '');
      meta.hidden = !model.jetpack;
      card.appendChild(meta);
      list.appendChild(card);
    }
  });
}

function ramText(options) {
  return options.map((bytes) => roundHalfUp(bytes / 1e9) + ' GB').join(' / ');
}

function tierChips(tiers) {
  const chips = [];
  if (tiers.tier_a) chips.push('machines.tierA');
  if (tiers.tier_b) chips.push('machines.tierB');
  if (tiers.script_path) chips.push('machines.tierScript');
  return chips;
}

function machineCard(machine) {
  const card = cardNode(machine.id, t(machine.name_key), selectedMark(machine.id === state.machineSel), () =>
    clickMachine(machine),
  );
  const meta = [machine.vendor, machine.module_label, ramText(machine.ram_options), t(machine.boot_key)];
  card.appendChild(el('div', 'meta', meta.join(' \u00b7 ')));
  const chips = el('div', 'chips');
  for (const key of tierChips(machine.tiers)) chips.appendChild(el('span', 'chip', t(key)));
  chips.appendChild(el('span', 'chip status' + (machine.status === 'certified' ? ' ok' : ''), statusText(machine)));
  card.appendChild(chips);
  return card;
}

function renderMachines() {
  const list = $('machineList');
  const refused = $('unsupportedList');
  const loaded = state.machines !== null;
  show('machinesTitle', loaded);
  show('unsupportedTitle', loaded);
  redrawCards(list, () => {
    if (!loaded) return;
    for (const machine of state.machines.supported) {
      if (!catalogModel(machine.id)) list.appendChild(machineCard(machine));
    }
  });
  refused.textContent = '';
  if (loaded) {
    for (const model of state.machines.rejected) {
      const card = cardNode(model.id, t(model.name_key), 'static', null);
      card.appendChild(el('div', 'warn', t(model.reason_key)));
      refused.appendChild(card);
    }
  }
  renderMachineDetail();
}

function renderMachineDetail() {
  const box = $('machineDetail');
  box.textContent = '';
  const machine = state.machineSel !== null ? machineById(state.machineSel) : null;
  show('machineDetail', machine !== null);
  if (!machine) return;
  box.appendChild(el('h4', '', t('machines.flowTitle')));
  box.appendChild(el('div', 'meta', statusText(machine)));
  if (machine.flow.package) {
    box.appendChild(el('div', 'meta', t(machine.flow.package.vendor_key) + ' ' + t('machines.pkgSha')));
  }
  const steps = el('ol');
  for (const key of machine.flow.step_keys) steps.appendChild(el('li', '', t(key)));
  box.appendChild(steps);
  if (machine.note_key) box.appendChild(el('div', 'meta', t(machine.note_key)));
}

function redrawSelection() {
  renderModels();
  renderMachines();
  renderMedia();
  updateNext();
}

// Choosing a model or machine clears the wizard's card and verified image; the page follows it.
function forgetMedium() {
  state.mediaId = null;
  state.chosenCard = null;
  state.imageVerified = false;
  setDownload('idle');
}

async function selectCatalogModel(id) {
  clearErr();
  const snapshot = await attempt('wizard_select_model', { modelId: id });
  if (snapshot === FAILED) return;
  Object.assign(state, { modelId: id, machineSel: null, claimVia: null, guided: null });
  forgetMedium();
  if (snapshot && snapshot.step === 'guided') state.guidedFlow = true;
  else if (snapshot && snapshot.step === 'media') state.guidedFlow = false;
  renderSteps();
  redrawSelection();
}

async function clickMachine(machine) {
  clearErr();
  const deselect = machine.id === state.machineSel;
  const answer = deselect
    ? await attempt('wizard_clear_selection')
    : await attempt('wizard_select_model', { modelId: machine.id });
  if (answer === FAILED) return;
  Object.assign(state, { machineSel: deselect ? null : machine.id, claimVia: null, guided: null });
  if (!deselect) state.modelId = null;
  forgetMedium();
  state.guidedFlow = !deselect && machine.flow.kind === 'recovery_flash';
  renderSteps();
  redrawSelection();
}

// ---- Media step ----

function reasonText(reason) {
  if (reason === 'too_small') {
    const model = catalogModel(state.modelId);
    return t('media.tooSmall', { need: model ? fmtBytes(model.min_media_bytes) : '' });
  }
  if (reason === 'capacity_unknown') return t('media.unknownCap');
  if (reason === 'not_removable') return t('media.notRemovable');
  return reason;
}

const serialText = (device) => (device.serial ? device.serial : t('media.noSerial'));
const deviceLabel = (device) => (device.model ? device.model : device.position_id);

function renderMedia() {
  const list = $('mediaList');
  show('mediaEmpty', state.media.length === 0);
  redrawCards(list, () => {
    for (const entry of state.media) list.appendChild(mediaCard(entry));
  });
}

function mediaCard(entry) {
  const device = entry.device;
  const selected = selectedMark(device.position_id === state.mediaId);
  const pick = entry.selectable ? () => selectMedia(device.position_id) : null;
  const card = cardNode(device.position_id, deviceLabel(device), selected, pick);
  const meta =
    t('media.capacity') + ': ' + fmtBytes(device.capacity_bytes) + ' \u00b7 ' + t('media.serial') + ': ' + serialText(device);
  card.appendChild(el('div', 'meta', meta));
  if (entry.fingerprint_summary) card.appendChild(el('div', 'meta', entry.fingerprint_summary));
  const reason = firstReason(entry);
  if (reason !== null) card.appendChild(el('div', 'warn', reasonText(reason)));
  return card;
}

const firstReason = (entry) => (!entry.selectable && entry.reasons && entry.reasons.length > 0 ? entry.reasons[0] : null);

async function loadMedia() {
  const media = await attempt('media_list');
  if (media === FAILED) return;
  state.media = media;
  renderMedia();
}

async function selectMedia(positionId) {
  clearErr();
  if ((await attempt('wizard_select_media', { positionId })) === FAILED) return;
  state.mediaId = positionId;
  const entry = selectedMedia();
  state.chosenCard = entry ? cardIdentity(entry.device) : null;
  renderMedia();
  updateNext();
}

// ---- Download and erase confirmation ----

function downloadStatus() {
  if (state.download === 'running') return t('download.verify');
  if (state.download === 'done') return t('download.done');
  if (state.download === 'failed') return errText(state.downloadError);
  return '';
}

function renderDownload() {
  $('dlStatus').textContent = downloadStatus();
  setBar('dlBar', state.download === 'done' ? 100 : 0);
}

function setDownload(phase, error = null) {
  state.download = phase;
  state.downloadError = error;
  renderDownload();
}

async function downloadAndVerify() {
  if (state.download === 'running') return;
  setDownload('running');
  try {
    await call('download_and_verify', { kind: 'os' });
  } catch (e) {
    setDownload('failed', e);
    showErr(e);
    return;
  }
  state.imageVerified = true;
  setDownload('done');
  // The erase is offered only where it was asked for: the user may have gone Back meanwhile.
  if (state.step !== 'download') return;
  if ((await chosenCardStillQualifies()) && state.step === 'download') openConfirm();
}

const selectedMedia = () => state.media.find((entry) => entry.device.position_id === state.mediaId) || null;
const cardIdentity = (device) => JSON.stringify([device.model, device.serial, device.capacity_bytes]);

// A card can change between its choice and the erase: taken out, swapped at the same place, or no
// longer big enough. A fresh listing tells; a card that no longer qualifies is dropped from the choice.
async function chosenCardStillQualifies(fallbackMessage = errText({ code: 'EF-HELPER-MISMATCH', params: {} })) {
  let media;
  try {
    media = await call('media_list', {});
  } catch (_) {
    return true; // Nothing new is known; the write checks the card again itself.
  }
  state.media = media;
  const entry = selectedMedia();
  if (entry && entry.selectable && cardIdentity(entry.device) === state.chosenCard) {
    renderMedia();
    return true;
  }
  dropChosenCard(entry, fallbackMessage);
  return false;
}

// Back to the card list, the card no longer chosen, and why in the error box.
function dropChosenCard(entry, fallbackMessage) {
  const reason = entry ? firstReason(entry) : null;
  const reasonHasText = reason !== null && reasonText(reason) !== reason;
  if (state.confirmOpen) closeConfirm();
  state.mediaId = null;
  state.chosenCard = null;
  goTo('media');
  renderMedia();
  showMessage(reasonHasText ? reasonText(reason) : fallbackMessage);
}

const expectedCapacity = (device) => (device.capacity_bytes ? roundHalfUp(device.capacity_bytes / 1e9) : null);

function openConfirm() {
  const entry = selectedMedia();
  if (!entry) return;
  if (!state.confirmOpen) confirmOpener = document.activeElement;
  state.confirmOpen = true;
  $('confirmTypeInput').value = '';
  renderConfirm();
  setBehindConfirmInert(true);
  show('confirmModal', true);
  (entry.high_risk === true ? $('confirmTypeInput') : $('confirmCancel')).focus();
}

// The dialog's texts from the chosen card, in the current language; what was typed stays.
function renderConfirm() {
  const entry = selectedMedia();
  if (!state.confirmOpen || !entry) return;
  const device = entry.device;
  const expected = expectedCapacity(device);
  $('confirmBody').textContent = t('confirm.body', {
    model: deviceLabel(device),
    capacity: fmtBytes(device.capacity_bytes),
    serial: serialText(device),
    fingerprint: entry.fingerprint_summary || '',
  });
  $('confirmRisk').textContent = t('confirm.highRisk');
  show('confirmRisk', entry.high_risk === true);
  show('confirmTypeRow', entry.high_risk === true);
  $('confirmTypeInput').placeholder = expected === null ? '' : String(expected);
  $('confirmGo').textContent = t('confirm.erase', { model: device.model || '' });
  updateConfirmGo();
}

function updateConfirmGo() {
  const entry = selectedMedia();
  const typed = $('confirmTypeInput').value;
  const typedOk = entry !== null && typedCapacityMatches(typed, expectedCapacity(entry.device));
  $('confirmGo').disabled = entry === null || (entry.high_risk === true && !typedOk);
}

function typedCapacityMatches(text, expected) {
  const typed = text.trim();
  return expected !== null && /^\d+(\.\d+)?$/.test(typed) && Number(typed) === expected;
}

// While the dialog is open nothing behind it can be reached, pointed at or pressed.
let confirmOpener = null;

function setBehindConfirmInert(inert) {
  for (const node of document.body.children) {
    if (node !== $('confirmModal') && node.tagName !== 'SCRIPT') node.inert = inert;
  }
}

function closeConfirm() {
  state.confirmOpen = false;
  show('confirmModal', false);
  setBehindConfirmInert(false);
  const back = confirmOpener && confirmOpener.isConnected ? confirmOpener : $('nextBtn');
  confirmOpener = null;
  if (typeof back.focus === 'function') back.focus();
}

const confirmFocusables = () =>
  [...$('confirmModal').querySelectorAll('button, input')].filter(
    (node) => !node.disabled && node.getClientRects().length > 0,
  );

// Tab and Shift+Tab go round the dialog's own controls; Escape is Cancel.
function confirmKeydown(e) {
  if (!state.confirmOpen) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    closeConfirm();
    return;
  }
  if (e.key !== 'Tab') return;
  const items = confirmFocusables();
  const at = items.indexOf(document.activeElement);
  const step = e.shiftKey ? items.length - 1 : 1;
  const to = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + step) % items.length;
  e.preventDefault();
  items[to].focus();
}

function confirmGo() {
  // Only the open dialog on the download step starts a write.
  if (!state.confirmOpen || state.step !== 'download') return;
  closeConfirm();
  state.writeDone = false;
  goTo('write');
  enterWriteStep();
}

// ---- Write step ----

function isPiSelected() {
  const machine = state.machineSel === null && state.modelId !== null ? machineById(state.modelId) : null;
  return machine !== null && machine.platform === 'raspberry_pi';
}

function enterWriteStep() {
  Object.assign(state, { writePhase: null, writePct: 0 });
  renderWrite();
  if (isPiSelected()) {
    show('injectPanel', true);
    return;
  }
  show('injectPanel', false);
  runWrite();
}

const INJECT_FIELDS = [
  ['injSerial', true],
  ['injMac', true],
  ['injSsid', true],
  ['injPsk', false],
  ['injCountry', true],
  ['injApiBase', true],
  ['injOrg', true],
  ['injCode', true],
];

function collectInjectPreset() {
  const v = {};
  for (const [id, trimmed] of INJECT_FIELDS) {
    const raw = $(id).value;
    const value = trimmed ? raw.trim() : raw;
    v[id] = value === '' ? null : value;
  }
  if (Object.values(v).every((value) => value === null)) return null;
  return {
    identity: { serial: v.injSerial, mac: v.injMac },
    network: { wifi_ssid: v.injSsid, wifi_psk: v.injPsk, country: v.injCountry },
    api_base: v.injApiBase,
    claim: { organization_id: v.injOrg, confirm_code: v.injCode },
  };
}

async function startWriteWithPreset() {
  clearErr();
  const preset = collectInjectPreset();
  if (isPiSelected() && (await attempt('wizard_set_inject_preset', { preset })) === FAILED) return;
  show('injectPanel', false);
  runWrite();
}

function writeTotalBytes() {
  const model = catalogModel(state.modelId);
  const image = model ? model.images.find((i) => i.kind === 'os') : null;
  return image ? image.uncompressed_bytes : 0;
}

function percent(n) {
  const total = writeTotalBytes();
  if (total === 0) return 0;
  return Math.min(100, roundHalfUp((100 * (n || 0)) / total));
}

const PHASE_KEYS = {
  awaiting_elevation: 'write.phaseElevation',
  writing: 'write.phaseWriting',
  verifying: 'write.phaseVerifying',
  injecting: 'write.phaseInjecting',
};

function phasePercent(snapshot) {
  if (snapshot.write_phase === 'writing') return percent(snapshot.write_bytes);
  if (snapshot.write_phase === 'verifying') return percent(snapshot.verify_bytes);
  return snapshot.write_phase === 'injecting' ? 100 : 0;
}

// A polled snapshot: a phase the page knows moves the line and the bar; no phase empties the line.
function renderWritePhase(snapshot) {
  const phase = snapshot.write_phase;
  if (phase === null || phase === undefined) state.writePhase = null;
  else if (Object.prototype.hasOwnProperty.call(PHASE_KEYS, phase)) {
    state.writePhase = phase;
    state.writePct = phasePercent(snapshot);
  }
  renderWrite();
}

function writeStatusKey() {
  if (state.writing) return 'write.writing';
  return state.writeDone ? 'write.done' : 'write.ready';
}

function renderWrite() {
  $('writeStatus').textContent = t(writeStatusKey());
  $('writePhase').textContent = state.writePhase === null ? '' : t(PHASE_KEYS[state.writePhase]);
  setBar('wrBar', state.writePct);
}

// Refusals that say the chosen card is not the one to write, and those after which a fresh
// listing tells whether it still is.
const CARD_REFUSED = ['EF-HELPER-MISMATCH', 'EF-MEDIA-TOOSMALL', 'EF-MEDIA-CAPACITY'];
const CARD_MAYBE_GONE = ['EF-WIZARD-STATE', 'EF-MEDIA-REMOVED'];

async function dropCardAfterRefusal(error) {
  const code = error && error.code;
  if (!CARD_REFUSED.includes(code) && !CARD_MAYBE_GONE.includes(code)) return;
  // "Not available yet" says nothing to the user about a card that no longer qualifies.
  const why = code === 'EF-WIZARD-STATE' ? errText({ code: 'EF-HELPER-MISMATCH', params: {} }) : errText(error);
  const qualifies = await chosenCardStillQualifies(why);
  if (qualifies && CARD_REFUSED.includes(code)) dropChosenCard(selectedMedia(), why);
}

async function runWrite() {
  if (state.writing) return;
  Object.assign(state, { writing: true, writeDone: false, writePhase: null, writePct: 0 });
  clearErr();
  renderWrite();
  const timer = setInterval(() => {
    call('wizard_get', {}).then((snapshot) => state.writing && renderWritePhase(snapshot), () => {});
  }, WRITE_POLL_MS);
  let failure = null;
  try {
    await call('write_execute', {});
  } catch (e) {
    failure = e;
  }
  clearInterval(timer);
  // A failed write leaves no part of a full bar behind: the card is not written.
  Object.assign(state, { writing: false, writeDone: failure === null, writePhase: null, writePct: failure ? 0 : 100 });
  renderWrite();
  updateNext();
  if (failure === null) return;
  showErr(failure);
  await dropCardAfterRefusal(failure);
}

// ---- Guided step ----

async function refreshGuided() {
  const answer = await attempt('wizard_guided_update');
  if (answer === FAILED) return;
  state.guided = { branch: answer.branch, checklist: answer.checklist, done: answer.wizard.guided_done };
  renderGuided();
  updateNext();
}

function renderGuided() {
  const list = $('guidedList');
  list.textContent = '';
  const guided = state.guided;
  if (!guided || guided.branch === null || guided.branch === undefined) {
    $('guidedBranch').textContent = t('guided.branchUnknown');
    $('guidedStatus').textContent = t('guided.waiting');
    return;
  }
  if (guided.branch === 'pre_flashed') {
    $('guidedBranch').textContent = t('guided.preflashed');
    $('guidedStatus').textContent = t('guided.done');
    return;
  }
  $('guidedBranch').textContent = t('guided.branchScript');
  for (const item of guided.checklist) {
    list.appendChild(el('li', '', (item.done ? '\u2713 ' : '\u2022 ') + t(item.key)));
  }
  $('guidedStatus').textContent = t(guided.done ? 'guided.done' : 'guided.waiting');
}

// ---- Claim step ----

function renderClaimPanel() {
  const machine = state.claimVia === 'machine' && state.machineSel !== null ? machineById(state.machineSel) : null;
  const viaMachine = state.claimVia === 'machine' && state.machineSel !== null;
  $('claimModel').textContent = machine ? t('claim.modelLabel', { model: t(machine.name_key) }) : '';
  show('claimModel', machine !== null);
  $('claimHint').textContent = t(viaMachine ? 'claim.hintRecovery' : 'claim.hint');
}

// ---- Next and Back ----

function goTo(step) {
  state.step = step;
  renderSteps();
}

async function next() {
  clearErr();
  switch (state.step) {
    case 'model':
      if (state.guidedFlow) {
        goTo('guided');
        renderGuided();
        await refreshGuided();
      } else {
        // The step moves once the list is in: a second press meanwhile must not count as Next on
        // a card step with no card chosen.
        await loadMedia();
        if (state.step === 'model') goTo('media');
      }
      break;
    case 'media':
      goTo('download');
      break;
    case 'download':
      await downloadAndVerify();
      break;
    case 'write':
      state.claimVia = null;
      goTo('claim');
      break;
    case 'guided':
      if ((await attempt('wizard_complete_guided')) === FAILED) return;
      state.claimVia = 'machine';
      goTo('claim');
      break;
    default:
      break;
  }
}

function back() {
  if (state.step === 'claim' && state.claimVia === 'machine') {
    state.claimVia = null;
    goTo('guided');
    return;
  }
  const steps = flowSteps();
  const at = steps.indexOf(state.step);
  if (at > 0) goTo(steps[at - 1]);
}

// ---- Update notice ----

function setUpdateProgress(done, total) {
  upd.progress = { done, total };
  const pct = total > 0 ? Math.floor((done * 100) / total) : 0;
  setBar('updateBar', pct);
  $('updateStatus').textContent = t('update.downloading', { pct });
  show('updateStatus', true);
}

function showUpdateLaunching() {
  upd.launched = true;
  const onMac = typeof navigator !== 'undefined' && navigator.userAgent.includes('Mac');
  $('updateStatus').textContent = t('update.launching') + (onMac ? ' ' + t('update.macHint') : '');
  show('updateStatus', true);
}

function setCheckNote(key) {
  upd.note = key;
  $('checkResult').textContent = key === null ? '' : t(key);
}

function showUpdateBanner(check) {
  Object.assign(upd, { check, retryStage: null, failure: null, progress: null, launched: false });
  $('updateNow').textContent = t('update.now');
  show('updateNow', true);
  $('updateBanner').className = 'updateBanner' + (check.forced ? ' forced' : '');
  show('updateBanner', true);
  $('updateText').textContent = t(check.forced ? 'update.forced' : 'update.available', {
    version: check.latest_version,
  });
  $('updateNotes').textContent = check.notes || '';
  show('updateNotes', Boolean(check.notes));
  show('updateProgress', false);
  show('updateStatus', false);
  show('updateDiag', false);
  show('updateLater', !check.forced);
}

// A notice drawn after the user asked for it may lie above the part of the page in view.
function revealUpdateBanner() {
  const banner = $('updateBanner');
  if (typeof banner.scrollIntoView === 'function') banner.scrollIntoView({ block: 'nearest' });
}

// Each key on its own line with ": " after it, two spaces per level, {} for an empty object.
function updateDiagText(error) {
  return errText(error) + '\n' + JSON.stringify(errParts(error), null, 2);
}

function showUpdateError(error, stage) {
  drawUpdateError(error, stage);
  revealUpdateBanner();
}

function drawUpdateError(error, stage) {
  upd.retryStage = stage;
  upd.failure = error;
  $('updateBanner').className = 'updateBanner forced';
  show('updateBanner', true);
  $('updateText').textContent = t('update.failed');
  show('updateNotes', false);
  show('updateProgress', false);
  $('updateStatus').textContent = errText(error);
  show('updateStatus', true);
  $('updateDiagText').textContent = updateDiagText(error);
  show('updateDiag', true);
  $('updateNow').textContent = t('common.retry');
  show('updateNow', true);
  show('updateLater', false);
}

async function checkUpdate(manual) {
  if (upd.busy) return;
  upd.busy = true;
  if (manual) setCheckNote('update.checking');
  try {
    const check = await call('update_check', {});
    if (!check.available) {
      if (manual) setCheckNote('update.upToDate');
      show('updateBanner', false);
    } else {
      if (manual) setCheckNote(null);
      const postponed = !manual && !check.forced && twStored(TW_UPDATE_DISMISSED_KEY) === check.latest_version;
      if (!postponed) showUpdateBanner(check);
      if (manual) revealUpdateBanner();
    }
  } catch (e) {
    if (manual) {
      setCheckNote(null);
      showUpdateError(e, 'check');
    }
  }
  upd.busy = false;
}

async function installUpdate() {
  if (upd.busy || upd.check === null) return;
  upd.busy = true;
  // A retry after a failed install starts again from the offer: the old failure leaves the screen.
  if (upd.retryStage === 'install') showUpdateBanner(upd.check);
  upd.retryStage = null;
  show('updateDiag', false);
  $('updateNow').disabled = true;
  show('updateLater', false);
  show('updateProgress', true);
  setUpdateProgress(0, upd.check.size_bytes || 0);
  try {
    await call('update_install', {});
    showUpdateLaunching();
    if (pageBridge && typeof pageBridge.exit === 'function') {
      setTimeout(() => pageBridge.exit(0), EXIT_DELAY_MS);
    }
  } catch (e) {
    showUpdateError(e, 'install');
  }
  upd.busy = false;
  $('updateNow').disabled = false;
}

function updateNowPressed() {
  if (upd.retryStage === 'check') {
    upd.retryStage = null;
    show('updateBanner', false);
    checkUpdate(true);
    return;
  }
  installUpdate();
}

function updateLaterPressed() {
  if (upd.check) twStore(TW_UPDATE_DISMISSED_KEY, upd.check.latest_version);
  show('updateBanner', false);
}

function copyDiagnostics() {
  const text = $('updateDiagText').textContent;
  try {
    const written = navigator.clipboard && navigator.clipboard.writeText(text);
    if (written && typeof written.catch === 'function') written.catch(() => {});
  } catch (_) {
    // The text stays readable on screen.
  }
  $('updateCopy').textContent = t('update.copied');
  setTimeout(() => {
    $('updateCopy').textContent = t('update.copyDiag');
  }, COPIED_MS);
}

function listenForUpdateProgress() {
  if (!pageBridge || typeof pageBridge.listen !== 'function') return;
  const heard = (event) => {
    const payload = event ? event.payload : null;
    if (payload === null || payload === undefined) return;
    setUpdateProgress(payload.downloaded || 0, payload.total || 0);
  };
  Promise.resolve(pageBridge.listen('update-progress', heard)).catch(() => {});
}

// The banner's view as it was, in the current language: an offer, a download under way or
// handed over, or a failure with its Retry.
function redrawUpdateBanner() {
  if ($('updateBanner').hidden) return;
  if (upd.failure !== null) {
    drawUpdateError(upd.failure, upd.retryStage);
    return;
  }
  if (upd.check === null) return;
  const { progress, launched } = upd;
  showUpdateBanner(upd.check);
  if (progress === null) return;
  show('updateLater', false);
  show('updateProgress', true);
  setUpdateProgress(progress.done, progress.total);
  if (launched) showUpdateLaunching();
  $('updateNow').disabled = upd.busy;
}

// ---- Language ----

function showVersion() {
  if (state.appVersion !== null) $('verText').textContent = t('update.current', { version: state.appVersion });
}

function changeLanguage(code) {
  setTwLang(code);
  renderSteps();
  renderModels();
  renderMachines();
  renderMedia();
  renderDownload();
  renderWrite();
  renderConfirm();
  renderGuided();
  if (state.step === 'claim') renderClaimPanel();
  applyTheme();
  $('themeBtn').title = t('theme.toggle');
  showVersion();
  redrawUpdateBanner();
  if (upd.note !== null) setCheckNote(upd.note);
}

// ---- Start-up ----

function fillLanguages() {
  const menu = $('langSel');
  for (const code of TW_LANGS) {
    const option = el('option', '', TW_LANG_NAMES[code]);
    option.value = code;
    menu.appendChild(option);
  }
  menu.value = twLang;
}

function bindHandlers() {
  $('themeBtn').addEventListener('click', toggleTheme);
  $('langSel').addEventListener('change', (e) => changeLanguage(e.target.value));
  $('nextBtn').addEventListener('click', next);
  $('backBtn').addEventListener('click', back);
  $('mediaRetry').addEventListener('click', () => {
    clearErr();
    loadMedia();
  });
  $('guidedRefresh').addEventListener('click', () => {
    clearErr();
    refreshGuided();
  });
  $('writeStartBtn').addEventListener('click', startWriteWithPreset);
  $('confirmTypeInput').addEventListener('input', updateConfirmGo);
  $('confirmCancel').addEventListener('click', closeConfirm);
  document.addEventListener('keydown', confirmKeydown);
  $('confirmGo').addEventListener('click', confirmGo);
  $('checkUpdateBtn').addEventListener('click', () => checkUpdate(true));
  $('updateNow').addEventListener('click', updateNowPressed);
  $('updateLater').addEventListener('click', updateLaterPressed);
  $('updateCopy').addEventListener('click', copyDiagnostics);
}

async function init() {
  applyI18n();
  applyTheme();
  $('themeBtn').title = t('theme.toggle');
  renderSteps();
  renderDownload();
  renderWrite();
  try {
    state.catalog = await call('catalog_fetch', {});
  } catch (e) {
    showErr(e);
  }
  renderModels();
  try {
    state.machines = await call('machines_list', {});
  } catch (_) {
    // Without the machine list only the catalogue models are offered.
  }
  renderMachines();
  try {
    state.appVersion = await call('update_current_version', {});
    showVersion();
  } catch (_) {
    // The version line stays empty.
  }
  listenForUpdateProgress();
  checkUpdate(false);
  document.body.dataset.ready = 'true';
}

fillLanguages();
bindHandlers();
init();
