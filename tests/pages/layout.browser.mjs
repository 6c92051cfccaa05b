// What the wizard page looks like: the main screens walked once in headless Chromium against the
// preview answers, each screen checked in every language, both themes and at the large and the
// minimum window size by the layout checks of layout_checks.js. A few screenshots are kept for
// people to look at (TARNWICK_ARTIFACTS, or artifacts/ beside this file).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium, serveUiFolder, waitUntil as waitOn } from './ui_browser.mjs';

const CHECKS = readFileSync(new URL('./layout_checks.js', import.meta.url), 'utf8');
const ARTIFACTS = process.env.TARNWICK_ARTIFACTS || fileURLToPath(new URL('./artifacts/', import.meta.url));

const LANGS = ['zh', 'en', 'es', 'pt', 'fr', 'ja'];
const THEMES = ['light', 'dark'];
const SIZES = [
  { width: 1280, height: 800 },
  { width: 780, height: 600 },
];

let server;
let browser;
let page;
let baseUrl;
const pageErrors = [];

before(async () => {
  server = await serveUiFolder();
  baseUrl = server.baseUrl;
  browser = await launchChromium();
  const context = await browser.newContext({ locale: 'en-US', viewport: SIZES[0] });
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

after(async () => {
  await browser?.close();
  await server.close();
});

const waitUntil = (predicate, timeout = 10000) => waitOn(page, predicate, timeout);

const cardById = (list, id) => page.locator(`#${list} .card[data-id="${id}"]`);
const settled = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// A fresh page: English, light, the start-up update offer postponed unless asked for.
async function freshPage({ offerUpdate = false } = {}) {
  await page.goto(baseUrl);
  await page.evaluate((offer) => {
    localStorage.setItem('tarnwick-lang', 'en');
    if (offer) localStorage.removeItem('tarnwick-update-dismissed');
    else localStorage.setItem('tarnwick-update-dismissed', '0.2.0');
  }, offerUpdate);
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
  await waitUntil(() => !upd.busy);
}

// The user, far down the model list, presses "Check for updates".
async function checkFromTheBottom() {
  await page.evaluate(() => {
    const content = document.getElementById('content');
    content.scrollTo(0, content.scrollHeight);
  });
  await page.click('#checkUpdateBtn');
  await waitUntil(() => !upd.busy && !document.getElementById('updateBanner').hidden);
}

async function toDownloadStep(modelId) {
  await cardById('modelList', modelId).click();
  await page.click('#nextBtn');
  await page.waitForSelector('#mediaList .card');
  await page.locator('#mediaList .card').first().click();
  await page.click('#nextBtn');
}

// The screens in walking order: how to get there from the screen before, and what to draw again
// after the language, theme or size changed (the page redraws the rest itself).
const SCREENS = [
  {
    name: 'update-available',
    enter: () => freshPage({ offerUpdate: true }),
    redraw: checkFromTheBottom,
  },
  {
    name: 'update-failed',
    enter: () => page.evaluate(() => { window.__TW_MOCK_FAIL_CHECK__ = true; }),
    redraw: checkFromTheBottom,
  },
  {
    name: 'model-list',
    enter: async () => {
      await freshPage();
      await cardById('modelList', 'orin-nano-super-devkit').click();
    },
  },
  {
    name: 'card-list',
    enter: async () => {
      await page.click('#nextBtn');
      await page.waitForSelector('#mediaList .card');
      await page.locator('#mediaList .card').first().click();
      // A refusal as the program gives it, to see the error box among the panels.
      await page.evaluate(() => showErr({ code: 'EF-DL-SPACE', params: { need_bytes: '23000000000' } }));
    },
  },
  {
    name: 'erase-confirmation',
    enter: async () => {
      await page.evaluate(() => {
        clearErr();
        state.media[0].high_risk = true;
      });
      await page.click('#nextBtn');
      await page.click('#nextBtn');
      await page.waitForSelector('#confirmModal:not([hidden])');
    },
    redraw: () => page.evaluate(() => openConfirm()),
  },
  {
    name: 'write-form',
    enter: async () => {
      await freshPage();
      await page.evaluate(() => {
        state.catalog.models.push({ id: 'raspberry-pi-5-4gb', name_key: 'model.raspberryPi5_4gb', jetpack: '', l4t: '',
          min_media_bytes: 16000000000, images: [] });
        renderModels();
        renderMachines();
      });
      await toDownloadStep('raspberry-pi-5-4gb');
      await page.click('#nextBtn');
      await page.waitForSelector('#confirmModal:not([hidden])');
      await page.click('#confirmGo');
      await page.waitForSelector('#injectPanel:not([hidden])');
    },
  },
  {
    name: 'claim',
    enter: async () => {
      await page.click('#writeStartBtn');
      await waitUntil(() => !document.getElementById('nextBtn').disabled);
      await page.click('#nextBtn');
      await page.waitForSelector('#panel-claim:not([hidden])');
    },
  },
];

// Screens kept as pictures: one per screen, across languages, themes and sizes.
const KEEP = {
  'update-available': ['ja', 'light', 1280],
  'update-failed': ['zh', 'dark', 780],
  'model-list': ['fr', 'light', 780],
  'card-list': ['es', 'dark', 1280],
  'erase-confirmation': ['ja', 'dark', 780],
  'write-form': ['pt', 'light', 780],
  claim: ['zh', 'dark', 1280],
};

test('every screen lays out in every language, theme and size', async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  const faults = [];
  for (const screen of SCREENS) {
    await screen.enter();
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const theme of THEMES) {
        for (const lang of LANGS) {
          await page.evaluate((th) => {
            localStorage.setItem('tarnwick-theme', th);
            applyTheme();
            document.getElementById('content').scrollTo(0, 0);
          }, theme);
          await page.selectOption('#langSel', lang);
          if (screen.redraw) await screen.redraw();
          await settled();
          const where = `${screen.name} ${lang} ${theme} ${size.width}x${size.height}`;
          for (const f of await page.evaluate(`(${CHECKS})([])`)) faults.push({ ...f, where });
          const keep = KEEP[screen.name];
          if (keep[0] === lang && keep[1] === theme && keep[2] === size.width) {
            await page.screenshot({ path: join(ARTIFACTS, `${screen.name}-${lang}-${theme}-${size.width}.png`) });
          }
        }
      }
    }
    await page.setViewportSize(SIZES[0]);
  }
  const byCheck = {};
  for (const f of faults) byCheck[f.check] = (byCheck[f.check] || 0) + 1;
  const examples = Object.keys(byCheck).flatMap((check) => faults.filter((f) => f.check === check).slice(0, 4));
  const listed = examples.map((f) => `${f.where}: [${f.check}] ${f.what}`).join('\n');
  assert.deepEqual(byCheck, {}, `faults by check ${JSON.stringify(byCheck)}; for example:\n${listed}`);
  assert.deepEqual(pageErrors, []);
});
