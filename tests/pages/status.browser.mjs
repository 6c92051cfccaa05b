// The wizard page's status lines and bars tell the state as it is, also after a language change:
// each scene is set up in English against the preview answers, then the language is switched and
// every line is compared with its text in the new language.
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, openWizardPage, serveUiFolder, waitUntil as waitOn } from './ui_browser.mjs';

let server;
let browser;
let page;
let pageErrors;

before(async () => {
  server = await serveUiFolder();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server.close();
});

beforeEach(async () => {
  ({ page, errors: pageErrors } = await openWizardPage(browser, server.baseUrl));
});

afterEach(async () => {
  assert.deepEqual(pageErrors, []);
  await page.context().close();
});

const waitUntil = (predicate, timeout = 10000) => waitOn(page, predicate, timeout);
const text = (selector) => page.locator(selector).textContent();

async function toDownloadStep() {
  await page.click('#modelList .card[data-id="orin-nano-super-devkit"]');
  await page.click('#nextBtn');
  await page.waitForSelector('#mediaList .card');
  await page.click('#mediaList .card[data-id="sim:1"]');
  await page.click('#nextBtn');
}

async function toConfirmation() {
  await toDownloadStep();
  await page.click('#nextBtn');
  await page.waitForSelector('#confirmModal:not([hidden])');
}

async function finishWrite() {
  await toConfirmation();
  await page.click('#confirmGo');
  await waitUntil(() => state.writeDone === true);
}

const failNext = (command, code) =>
  page.evaluate(
    ([name, failure]) => {
      MOCK_COMMANDS[name] = () => Promise.reject({ code: failure, params: {} });
    },
    [command, code],
  );

// The sample card is now a smaller one that the setup no longer fits; the preview answers a write
// to it as the program does, refusing a card it no longer offers.
const shrinkCard = () =>
  page.evaluate(() => {
    SAMPLE_MEDIA[0] = {
      ...SAMPLE_MEDIA[0],
      device: { ...SAMPLE_MEDIA[0].device, capacity_bytes: 32000000000 },
      selectable: false,
      reasons: ['too_small'],
    };
    MOCK_COMMANDS.write_execute = () => Promise.reject({ code: 'EF-WIZARD-STATE', params: { detail: 'media not selectable' } });
  });

// What a dropped card leaves: the card list again, nothing chosen, the card's reason on it.
const cardDropped = () => {
  const card = document.querySelector('#mediaList .card[data-id="sim:1"]');
  return {
    shown: [state.step, state.mediaId, document.getElementById('nextBtn').disabled, card.querySelector('.warn').textContent,
      card.classList.contains('selected'), document.getElementById('confirmModal').hidden],
    wanted: ['media', null, true, t('media.tooSmall', { need: '59.0 GB' }), false, true],
  };
};

// Each scene: how it is set up in English, and (in the page) what is shown beside what should be.
const SCENES = [
  {
    name: 'a finished write',
    arrange: finishWrite,
    expect: () => ({
      shown: [document.getElementById('writeStatus').textContent, document.getElementById('wrBar').style.width,
        document.getElementById('nextBtn').disabled],
      wanted: [t('write.done'), '100%', false],
    }),
  },
  {
    name: 'a failed download',
    arrange: async () => {
      await failNext('download_and_verify', 'EF-DL-IO');
      await toDownloadStep();
      await page.click('#nextBtn');
      await page.waitForSelector('#errBox:not([hidden])');
    },
    expect: () => ({
      shown: [document.getElementById('dlStatus').textContent, document.getElementById('dlBar').style.width,
        document.getElementById('confirmModal').hidden],
      wanted: [errText({ code: 'EF-DL-IO', params: {} }), '0%', true],
    }),
  },
  {
    name: 'a failed write after a finished one',
    arrange: async () => {
      await finishWrite();
      await page.click('#backBtn');
      await page.click('#nextBtn');
      await page.waitForSelector('#confirmModal:not([hidden])');
      await failNext('write_execute', 'EF-WRITE-IO');
      await page.click('#confirmGo');
      await page.waitForSelector('#errBox:not([hidden])');
    },
    expect: () => ({
      shown: [document.getElementById('writeStatus').textContent, document.getElementById('writePhase').textContent,
        document.getElementById('wrBar').style.width, document.getElementById('nextBtn').disabled],
      wanted: [t('write.ready'), '', '0%', true],
    }),
  },
  {
    name: 'a card too small by the end of the download',
    arrange: async () => {
      await toDownloadStep();
      await shrinkCard();
      await page.click('#nextBtn');
      await waitUntil(() => state.step === 'media');
      assert.equal(await text('#errBox'), 'Too small — this setup needs at least 59.0 GB.');
    },
    expect: cardDropped,
  },
  {
    name: 'a card too small by the time Go is pressed',
    arrange: async () => {
      await toConfirmation();
      await shrinkCard();
      await page.click('#confirmGo');
      await waitUntil(() => state.step === 'media');
      assert.equal(await text('#errBox'), 'Too small — this setup needs at least 59.0 GB.');
      // The card that no longer fits cannot be chosen again.
      await page.click('#mediaList .card[data-id="sim:1"]');
      assert.equal(await page.locator('#nextBtn').isDisabled(), true);
    },
    expect: cardDropped,
  },
  {
    name: 'an open erase confirmation with the capacity typed',
    arrange: async () => {
      await toDownloadStep();
      await page.evaluate(() => {
        state.media[0].high_risk = true;
      });
      await page.click('#nextBtn');
      await page.waitForSelector('#confirmModal:not([hidden])');
      await page.fill('#confirmTypeInput', '63');
    },
    expect: () => {
      const device = state.media[0].device;
      const body = t('confirm.body', { model: device.model, capacity: '63.0 GB', serial: device.serial,
        fingerprint: state.media[0].fingerprint_summary });
      return {
        shown: ['confirmBody', 'confirmRisk', 'confirmGo', 'dlStatus'].map((id) => document.getElementById(id).textContent)
          .concat(document.getElementById('confirmTypeInput').value, document.getElementById('confirmGo').disabled),
        wanted: [body, t('confirm.highRisk'), t('confirm.erase', { model: device.model }), t('download.done'), '63', false],
      };
    },
  },
  {
    name: 'an update download under way',
    arrange: async () => {
      await page.waitForSelector('#updateBanner:not([hidden])');
      await page.evaluate(() => {
        MOCK_COMMANDS.update_install = () => {
          setUpdateProgress(40, 100);
          return new Promise(() => {});
        };
      });
      await page.click('#updateNow');
    },
    expect: () => ({
      shown: updateBannerView(),
      wanted: [t('update.available', { version: '0.2.0' }), t('update.downloading', { pct: 40 }), true, false,
        t('update.now'), true, false, ''],
    }),
  },
  {
    name: 'a failed update install',
    arrange: async () => {
      await page.waitForSelector('#updateBanner:not([hidden])');
      await page.evaluate(() => {
        window.__TW_MOCK_FAIL_INSTALL__ = true;
      });
      await page.click('#updateNow');
      await page.waitForSelector('#updateDiag:not([hidden])');
    },
    expect: () => ({
      shown: updateBannerView(),
      wanted: failedUpdateBanner({ code: 'EF-DL-HASH', params: { expected: 'aaaa', got: 'bbbb' } }),
    }),
  },
  {
    name: 'a failed manual update check',
    arrange: async () => {
      await page.evaluate(() => {
        window.__TW_MOCK_FAIL_CHECK__ = true;
      });
      await page.click('#checkUpdateBtn');
      await page.waitForSelector('#updateDiag:not([hidden])');
    },
    expect: () => ({
      shown: updateBannerView(),
      wanted: failedUpdateBanner({ code: 'EF-NET-OFFLINE', params: { detail: 'mock offline' } }),
    }),
  },
  {
    name: 'a manual update check finding no newer version',
    arrange: async () => {
      await page.evaluate(() => {
        MOCK_COMMANDS.update_check = async () => ({ ...SAMPLE_UPDATE_CHECK, available: false });
      });
      await page.click('#checkUpdateBtn');
      await waitUntil(() => !upd.busy && document.getElementById('updateBanner').hidden);
    },
    expect: () => ({
      shown: [document.getElementById('checkResult').textContent],
      wanted: [t('update.upToDate')],
    }),
  },
];

// Gives the page updateBannerView(): the update notice as drawn, its text, status line, progress
// track and diagnostics shown, the main button's label and state, Later shown, and the footer's
// check line; and failedUpdateBanner(error), that view for a failure with its Retry.
const defineUpdateBannerView = () =>
  page.evaluate(() => {
    const shown = (id) => !document.getElementById(id).hidden;
    window.updateBannerView = () => [document.getElementById('updateText').textContent,
      document.getElementById('updateStatus').textContent, shown('updateProgress'), shown('updateDiag'),
      document.getElementById('updateNow').textContent, document.getElementById('updateNow').disabled,
      shown('updateLater'), document.getElementById('checkResult').textContent];
    window.failedUpdateBanner = (error) => [t('update.failed'), errText(error), false, true, t('common.retry'),
      false, false, ''];
  });

// Languages whose texts differ from the English ones the scenes were set up in.
const LANGS = ['zh', 'fr'];

describe('status after a language change', () => {
  for (const scene of SCENES) {
    for (const lang of LANGS) {
      test(`${scene.name}, then ${lang}`, async () => {
        await defineUpdateBannerView();
        await scene.arrange();
        await page.selectOption('#langSel', lang);
        assert.equal(await page.evaluate(() => twLang), lang);
        const { shown, wanted } = await page.evaluate(scene.expect);
        assert.deepEqual(shown, wanted);
      });
    }
  }
});
