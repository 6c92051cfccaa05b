// The wizard page in headless Chromium, served from ui/ by a local HTTP server, answered by its
// preview backend (no page bridge in a plain browser).
import { after, before, beforeEach, afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, openWizardPage, serveUiFolder, waitUntil as waitOn } from './ui_browser.mjs';

let server;
let baseUrl;
let browser;
let page;
let pageErrors;

before(async () => {
  server = await serveUiFolder();
  baseUrl = server.baseUrl;
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server.close();
});

// Each test starts a fresh page in English.
beforeEach(async () => {
  ({ page, errors: pageErrors } = await openWizardPage(browser, baseUrl));
});

afterEach(async () => {
  assert.deepEqual(pageErrors, []);
  await page.context().close();
});

const waitUntil = (predicate, timeout = 5000) => waitOn(page, predicate, timeout);

const text = (selector) => page.locator(selector).innerText();
const isDisabled = (selector) => page.locator(selector).isDisabled();
const cardById = (list, id) => page.locator(`#${list} .card[data-id="${id}"]`);
const stepMarks = () => page.$$eval('#stepsBar .step', (items) => items.map((i) => i.className));

async function visiblePanel() {
  return page.$$eval('main > section', (sections) => sections.filter((s) => !s.hidden).map((s) => s.id));
}

describe('model step', () => {
  test('lists the catalogue, the other machines and the refused models', async () => {
    assert.equal(await isDisabled('#nextBtn'), true);
    assert.equal(await page.locator('#modelList .card').count(), 1);
    assert.equal(await page.locator('#machineList .card').count(), 8);
    assert.equal(await page.locator('#unsupportedList .card.static').count(), 3);
    assert.equal(await page.locator('#machineDetail').isHidden(), true);
    assert.match(await text('#verText'), /0\.1\.2/);

    // RAM options are whole gigabytes, halves up: 512 MB reads 1 GB.
    assert.match(await cardById('machineList', 'raspberry-pi-zero-2w').locator('.meta').innerText(), / 1 GB /);
    assert.match(await cardById('machineList', 'aaeon-boxer-8653ai').locator('.meta').innerText(), / 8 GB \/ 16 GB /);

    // A refused model cannot be chosen.
    await page.locator('#unsupportedList .card').first().click();
    assert.equal(await page.locator('.card.selected').count(), 0);
    assert.equal(await isDisabled('#nextBtn'), true);
  });

  test('machine and catalogue selections exclude each other; a second click deselects', async () => {
    const machine = cardById('machineList', 'seeed-recomputer-j3011');
    const model = cardById('modelList', 'orin-nano-super-devkit');
    await machine.click();
    assert.match(await machine.getAttribute('class'), /selected/);
    assert.equal(await page.locator('#machineDetail').isVisible(), true);
    assert.equal(await page.locator('#machineDetail ol li').count(), 6);
    assert.equal(await isDisabled('#nextBtn'), false);

    await model.click();
    assert.match(await model.getAttribute('class'), /selected/);
    assert.doesNotMatch(await machine.getAttribute('class'), /selected/);
    assert.equal(await page.locator('#machineDetail').isHidden(), true);

    await machine.click();
    await machine.click();
    assert.equal(await page.locator('.card.selected').count(), 0);
    assert.equal(await isDisabled('#nextBtn'), true);
  });

  test('Next pressed twice while the card list loads stops on the card step', async () => {
    await page.evaluate(() => {
      const list = MOCK_COMMANDS.media_list;
      MOCK_COMMANDS.media_list = async () => {
        await sleep(300);
        return list();
      };
    });
    await cardById('modelList', 'orin-nano-super-devkit').click();
    await page.click('#nextBtn');
    await page.click('#nextBtn');
    await page.waitForSelector('#mediaList .card');
    await page.waitForTimeout(400);
    assert.deepEqual(await visiblePanel(), ['panel-media']);
    assert.equal(await page.evaluate(() => state.step), 'media');
    assert.equal(await isDisabled('#nextBtn'), true);
  });
});

describe('language', () => {
  test('a language change redraws what the script drew; the error box keeps its text', async () => {
    await page.evaluate(() => showErr({ code: 'EF-WRITE-IO', params: {} }));
    await page.selectOption('#langSel', 'fr');
    const expected = await page.evaluate(() => [
      '1. ' + t('step.model'),
      t('update.current', { version: '0.1.2' }),
      t('machines.statusCertified'),
    ]);
    assert.notEqual(expected[0], '1. Device');
    assert.equal(await page.locator('#stepsBar .step').first().innerText(), expected[0]);
    assert.equal(await text('#verText'), expected[1]);
    assert.equal(await cardById('machineList', 'seeed-recomputer-j3011').locator('.chip.status').innerText(), expected[2]);
    assert.equal(await text('#errBox'), 'Writing failed. Try another card or card reader.');
  });
});

describe('media and write drawing', () => {
  test('cards that cannot be chosen show their first reason and ignore clicks', async () => {
    const warns = await page.evaluate(() => {
      const device = (id, serial) => ({ position_id: id, model: '', serial, capacity_bytes: 8e9 });
      const blocked = (id, reasons) => ({ device: device(id, 'S1'), selectable: false, reasons, high_risk: false });
      goTo('media');
      state.media = [
        blocked('d1', ['too_small']),
        blocked('d2', ['not_removable', 'too_small']),
        blocked('d3', ['capacity_unknown']),
        blocked('d4', ['hosts_app_data']),
        { device: device('d5', null), selectable: true, reasons: [], high_risk: false },
      ];
      renderMedia();
      return [...document.querySelectorAll('#mediaList .card')].map((c) => c.querySelector('.warn')?.textContent ?? null);
    });
    assert.deepEqual(warns, [
      'Too small — this setup needs at least .',
      'Not a removable disk — it cannot be used.',
      'Capacity unknown — this card cannot be used.',
      'hosts_app_data',
      null,
    ]);
    assert.match(await cardById('mediaList', 'd5').locator('.meta').innerText(), /no serial number$/);
    await cardById('mediaList', 'd1').click();
    assert.equal(await page.locator('#mediaList .card.selected').count(), 0);
  });

  test('the write bar follows the phases against the image size', async () => {
    const widths = await page.evaluate(() => {
      state.catalog.models[0].images.push({ kind: 'os', uncompressed_bytes: 600000000 });
      state.modelId = 'orin-nano-super-devkit';
      const cases = [
        { write_phase: 'awaiting_elevation' },
        { write_phase: 'writing', write_bytes: 450000000 },
        { write_phase: 'writing', write_bytes: 3000000 },
        { write_phase: 'verifying', verify_bytes: 900000000 },
        { write_phase: 'verifying', verify_bytes: null },
        { write_phase: 'injecting' },
        { write_phase: 'something_else' },
      ];
      return cases.map((snapshot) => {
        renderWritePhase(snapshot);
        return document.getElementById('wrBar').style.width;
      });
    });
    assert.deepEqual(widths, ['0%', '75%', '1%', '100%', '0%', '100%', '100%']);
  });
});

describe('choosing again', () => {
  // The wizard clears its card and verified image whenever a model or machine is chosen.
  const choices = [
    ['the same catalogue model', 'modelList', 'orin-nano-super-devkit'],
    ['a machine written from a card', 'machineList', 'raspberry-pi-5-8gb'],
  ];
  for (const [name, list, id] of choices) {
    test(`choosing ${name} after a download clears the card and holds Next on the card step`, async () => {
      await reachDownload('modelList', 'orin-nano-super-devkit');
      await page.click('#nextBtn');
      await page.waitForSelector('#confirmModal:not([hidden])');
      await page.click('#confirmCancel');
      await page.click('#backBtn');
      await page.click('#backBtn');
      assert.deepEqual(await visiblePanel(), ['panel-model']);

      await cardById(list, id).click();
      assert.deepEqual(await page.evaluate(() => [state.mediaId, state.imageVerified]), [null, false]);
      await page.click('#nextBtn');
      await page.waitForSelector('#mediaList .card');
      assert.deepEqual(await visiblePanel(), ['panel-media']);
      assert.equal(await page.locator('#mediaList .card.selected').count(), 0);
      assert.equal(await isDisabled('#nextBtn'), true);
    });
  }
});

describe('guided flow', () => {
  test('a recovery machine runs the checklist and reaches the claim step', async () => {
    await cardById('machineList', 'seeed-recomputer-j3011').click();
    await page.click('#nextBtn');
    assert.deepEqual(await visiblePanel(), ['panel-guided']);
    assert.equal(await page.locator('#guidedList li').count(), 3);
    assert.match(await page.locator('#guidedList li').nth(2).innerText(), /^\u2022 /);
    assert.equal(await isDisabled('#nextBtn'), true);

    await page.click('#guidedRefresh');
    await waitUntil(() => !document.getElementById('nextBtn').disabled);
    assert.match(await page.locator('#guidedList li').nth(2).innerText(), /^\u2713 /);

    await page.click('#nextBtn');
    await page.waitForSelector('#panel-claim:not([hidden])');
    assert.equal(await text('#claimModel'), 'Selected model: Seeed reComputer J3011');
    assert.match(await text('#claimHint'), /installation has finished/);
    assert.deepEqual(await stepMarks(), ['step done', 'step done', 'step active']);
    assert.equal(await isDisabled('#nextBtn'), true);

    await page.click('#backBtn');
    assert.deepEqual(await visiblePanel(), ['panel-guided']);
    await page.click('#backBtn');
    assert.deepEqual(await visiblePanel(), ['panel-model']);
    assert.match(await cardById('machineList', 'seeed-recomputer-j3011').getAttribute('class'), /selected/);
    assert.equal(await isDisabled('#nextBtn'), false);
  });
});

async function reachDownload(modelList, id) {
  await cardById(modelList, id).click();
  await page.click('#nextBtn');
  await page.waitForSelector('#mediaList .card');
  await page.locator('#mediaList .card').first().click();
  await page.click('#nextBtn');
}

describe('card flow', () => {
  test('a catalogue model is written after the erase confirmation and reaches the claim step', async () => {
    await reachDownload('modelList', 'orin-nano-super-devkit');
    assert.equal((await stepMarks()).length, 5);
    await page.click('#nextBtn');
    await page.waitForSelector('#confirmModal:not([hidden])');
    assert.match(await text('#confirmBody'), /63\.0 GB/);
    assert.equal(await page.locator('#confirmTypeRow').isHidden(), true);
    assert.equal(await isDisabled('#confirmGo'), false);

    await page.click('#confirmGo');
    assert.equal(await page.locator('#injectPanel').isHidden(), true);
    await waitUntil(() => document.getElementById('writePhase').textContent !== '');
    // The sample model has no image size, so the bar stays at 0 % until the write is done.
    assert.equal(await page.$eval('#wrBar', (bar) => bar.style.width), '0%');
    await waitUntil(() => !document.getElementById('nextBtn').disabled, 10000);
    assert.match(await text('#writeStatus'), /written and checked/);
    assert.equal(await page.$eval('#wrBar', (bar) => bar.style.width), '100%');

    await page.click('#nextBtn');
    assert.deepEqual(await visiblePanel(), ['panel-claim']);
    assert.equal(await page.locator('#claimModel').isHidden(), true);
  });

  test('a high-risk card needs its capacity typed before Go', async () => {
    await reachDownload('modelList', 'orin-nano-super-devkit');
    await page.evaluate(() => {
      state.media[0].high_risk = true;
    });
    await page.click('#nextBtn');
    await page.waitForSelector('#confirmModal:not([hidden])');
    assert.equal(await page.locator('#confirmTypeInput').getAttribute('placeholder'), '63');
    assert.equal(await page.locator('#confirmRisk').isVisible(), true);
    const cases = [
      ['', false],
      ['63', true],
      ['63.0', true],
      [' 063 ', true],
      ['63.', false],
      ['63,0', false],
      ['6.3e1', false],
      ['63abc', false],
      ['64', false],
    ];
    for (const [typed, enabled] of cases) {
      await page.fill('#confirmTypeInput', typed);
      assert.equal(await isDisabled('#confirmGo'), !enabled, `typed ${JSON.stringify(typed)}`);
    }
    await page.click('#confirmCancel');
    assert.equal(await page.locator('#confirmModal').isHidden(), true);
    assert.deepEqual(await visiblePanel(), ['panel-download']);
  });

  test('a Raspberry Pi catalogue model asks for setup files first; a refused preset writes nothing', async () => {
    // The sample catalogue has no Raspberry Pi model: add one as the program's catalogue would.
    await page.evaluate(() => {
      state.catalog.models.push({ id: 'raspberry-pi-5-4gb', name_key: 'model.raspberryPi5_4gb', jetpack: '', l4t: '',
        min_media_bytes: 16000000000, images: [] });
      renderModels();
      renderMachines();
    });
    assert.equal(await cardById('machineList', 'raspberry-pi-5-4gb').count(), 0);
    await reachDownload('modelList', 'raspberry-pi-5-4gb');
    await page.click('#nextBtn');
    await page.waitForSelector('#confirmModal:not([hidden])');
    await page.click('#confirmGo');
    assert.equal(await page.locator('#injectPanel').isVisible(), true);
    assert.equal(await text('#writeStatus'), 'Ready to write.');

    await page.evaluate(() => {
      window.sentPresets = [];
      const accept = MOCK_COMMANDS.wizard_set_inject_preset;
      MOCK_COMMANDS.wizard_set_inject_preset = (args) => {
        window.sentPresets.push(args);
        return window.refusePreset ? Promise.reject({ code: 'EF-INJECT-INVALID', params: {} }) : accept(args);
      };
      window.refusePreset = true;
    });
    await page.fill('#injSsid', '  workshop ');
    await page.click('#writeStartBtn');
    await page.waitForSelector('#errBox:not([hidden])');
    assert.equal(await text('#errBox'), await page.evaluate(() => errText({ code: 'EF-INJECT-INVALID', params: {} })));
    assert.equal(await page.locator('#injectPanel').isVisible(), true);
    assert.equal(await text('#writeStatus'), 'Ready to write.');

    // Every field blank sends null, then the write runs.
    await page.evaluate(() => {
      window.refusePreset = false;
    });
    await page.fill('#injSsid', '');
    await page.click('#writeStartBtn');
    await waitUntil(() => !document.getElementById('nextBtn').disabled, 10000);
    assert.equal(await page.locator('#errBox').isHidden(), true);
    assert.deepEqual(await page.evaluate(() => window.sentPresets), [
      { preset: { identity: { serial: null, mac: null }, network: { wifi_ssid: 'workshop', wifi_psk: null, country: null },
        api_base: null, claim: { organization_id: null, confirm_code: null } } },
      { preset: null },
    ]);
  });
});

describe('keyboard', () => {
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.id || '');
  const focusInDialog = () => page.evaluate(() => document.getElementById('confirmModal').contains(document.activeElement));

  // Presses Tab until the element of that id (or card id) has the focus.
  async function tabTo(id) {
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press('Tab');
      if ((await focused()) === id) return;
    }
    assert.fail(`Tab never reaches ${id}`);
  }

  test('the wizard is walked to the erase confirmation by keys alone; the dialog keeps the focus', async () => {
    await tabTo('orin-nano-super-devkit');
    await page.keyboard.press('Enter');
    await waitUntil(() => state.modelId !== null);
    // The list is drawn anew; the focus stays on the chosen card.
    assert.equal(await focused(), 'orin-nano-super-devkit');
    assert.equal(await cardById('modelList', 'orin-nano-super-devkit').getAttribute('aria-pressed'), 'true');
    await tabTo('nextBtn');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#mediaList .card');
    await tabTo('sim:1');
    await page.keyboard.press(' ');
    await waitUntil(() => state.mediaId === 'sim:1');
    await tabTo('nextBtn');
    await page.keyboard.press('Enter');
    assert.deepEqual(await visiblePanel(), ['panel-download']);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#confirmModal:not([hidden])');

    assert.equal(await focused(), 'confirmCancel');
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      assert.equal(await focusInDialog(), true, `focus left the dialog after ${key}: ${await focused()}`);
    }
    // What lies behind can neither take the focus nor be pressed.
    await page.evaluate(() => document.getElementById('backBtn').focus());
    assert.notEqual(await focused(), 'backBtn');
    await page.locator('#backBtn').click({ force: true, timeout: 1000 }).catch(() => {});
    await page.keyboard.press('Enter');
    assert.deepEqual(await visiblePanel(), ['panel-download']);

    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#confirmModal').isHidden(), true);
    assert.deepEqual(await visiblePanel(), ['panel-download']);
    assert.equal(await focused(), 'nextBtn');
    assert.equal(await page.evaluate(() => state.writing), false);

    // A high-risk card: the focus starts in the capacity field, and Go is reached and pressed by keys.
    await page.evaluate(() => {
      state.media[0].high_risk = true;
    });
    await page.keyboard.press('Enter');
    await page.waitForSelector('#confirmModal:not([hidden])');
    assert.equal(await focused(), 'confirmTypeInput');
    await page.keyboard.type('63');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'confirmGo');
    await page.keyboard.press('Enter');
    assert.deepEqual(await visiblePanel(), ['panel-write']);
    await waitUntil(() => !document.getElementById('nextBtn').disabled, 10000);
  });
});

describe('errors', () => {
  test('a failed catalogue fetch shows its error and lists all nine machines', async () => {
    await page.evaluate(async () => {
      state.catalog = null;
      MOCK_COMMANDS.catalog_fetch = () => Promise.reject({ code: 'EF-NET-OFFLINE', params: {} });
      await init();
    });
    assert.equal(await text('#errBox'), 'No network connection. Check your connection and retry.');
    assert.equal(await page.locator('#modelEmpty').isVisible(), true);
    assert.equal(await page.locator('#machineList .card').count(), 9);
  });

  test('a failed write leaves the step ready with its error', async () => {
    await reachDownload('modelList', 'orin-nano-super-devkit');
    await page.evaluate(() => {
      MOCK_COMMANDS.write_execute = () => Promise.reject({ code: 'EF-WRITE-IO', params: {} });
    });
    await page.click('#nextBtn');
    await page.waitForSelector('#confirmModal:not([hidden])');
    await page.click('#confirmGo');
    await page.waitForSelector('#errBox:not([hidden])');
    assert.equal(await text('#errBox'), 'Writing failed. Try another card or card reader.');
    assert.equal(await text('#writeStatus'), 'Ready to write.');
    assert.equal(await page.locator('#writePhase').textContent(), '');
    assert.equal(await isDisabled('#nextBtn'), true);
  });

  test('a failed guided completion shows the dictionary text and keeps the step', async () => {
    await cardById('machineList', 'aaeon-boxer-8653ai').click();
    await page.click('#nextBtn');
    await page.waitForSelector('#guidedList li');
    // Next is held back until the checklist is done; press it through the handler anyway.
    await page.evaluate(() => next());
    assert.equal(await text('#errBox'), 'That step is not available yet.');
    assert.deepEqual(await visiblePanel(), ['panel-guided']);
  });
});

describe('update notice', () => {
  test('the silent check offers 0.2.0; Later postpones it; Now installs', async () => {
    await page.waitForSelector('#updateBanner:not([hidden])');
    assert.match(await text('#updateText'), /0\.2\.0/);
    await page.click('#updateLater');
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick-update-dismissed')), '0.2.0');
    assert.equal(await page.locator('#updateBanner').isHidden(), true);

    await page.reload();
    await page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
    await waitUntil(() => !upd.busy);
    assert.equal(await page.locator('#updateBanner').isHidden(), true);

    await page.click('#checkUpdateBtn');
    await page.waitForSelector('#updateBanner:not([hidden])');
    await page.click('#updateNow');
    await waitUntil(() => document.getElementById('updateStatus').textContent === t('update.launching'), 5000);
    assert.equal(await page.$eval('#updateBar', (bar) => bar.style.width), '100%');
  });

  test('a failed manual check shows its diagnostics; Retry checks again', async () => {
    await page.evaluate(() => {
      window.__TW_MOCK_FAIL_CHECK__ = true;
    });
    await page.click('#checkUpdateBtn');
    await page.waitForSelector('#updateDiag:not([hidden])');
    assert.equal(await text('#updateStatus'), 'No network connection. Check your connection and retry.');
    assert.equal(
      await text('#updateDiagText'),
      'No network connection. Check your connection and retry.\n{\n  "code": "EF-NET-OFFLINE",\n  "params": {\n    "detail": "mock offline"\n  }\n}',
    );
    assert.equal(await text('#updateNow'), 'Retry');

    await page.evaluate(() => {
      window.__TW_MOCK_FAIL_CHECK__ = false;
    });
    await page.click('#updateNow');
    await waitUntil(() => !upd.busy && !document.getElementById('updateBanner').hidden);
    assert.equal(await text('#updateNow'), 'Update now');
    assert.equal(await page.locator('#updateDiag').isHidden(), true);
    assert.equal(await page.locator('#updateLater').isVisible(), true);
  });

  test('a failed install shows copyable diagnostics and Retry installs again', async () => {
    await page.waitForSelector('#updateBanner:not([hidden])');
    await page.evaluate(() => {
      window.__TW_MOCK_FAIL_INSTALL__ = true;
    });
    await page.click('#updateNow');
    await page.waitForSelector('#updateDiag:not([hidden])');
    const diag = await text('#updateDiagText');
    assert.match(diag, /"code": "EF-DL-HASH"/);
    assert.match(diag, /"expected": "aaaa",\n    "got": "bbbb"/);
    assert.equal(await text('#updateNow'), 'Retry');
    assert.match(await page.locator('#updateBanner').getAttribute('class'), /forced/);

    // The retry shows the offer downloading and then launching; the failure is gone from the banner.
    await page.evaluate(() => {
      window.__TW_MOCK_FAIL_INSTALL__ = false;
      window.views = [];
      window.bannerView = () => ({
        text: document.getElementById('updateText').textContent,
        forced: document.getElementById('updateBanner').classList.contains('forced'),
        diagnostics: !document.getElementById('updateDiag').hidden,
        button: document.getElementById('updateNow').textContent,
      });
      const draw = window.setUpdateProgress;
      window.setUpdateProgress = (done, total) => {
        draw(done, total);
        window.views.push(window.bannerView());
      };
    });
    await page.click('#updateNow');
    await waitUntil(() => document.getElementById('updateStatus').textContent === t('update.launching'), 5000);
    const views = await page.evaluate(() => [...window.views, window.bannerView()]);
    assert.ok(views.length > 2, JSON.stringify(views));
    const offer = { text: 'A new version 0.2.0 is available.', forced: false, diagnostics: false, button: 'Update now' };
    for (const view of views) assert.deepEqual(view, offer);
  });
});
