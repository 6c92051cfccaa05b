// What the browser page tests share: ui/ served over local HTTP with the app's content policy, and
// Debian's headless Chromium.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const UI_DIR = fileURLToPath(new URL('../../ui/', import.meta.url));
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'";

function serveUi(request, response) {
  const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
  const name = path === '/' ? 'index.html' : path.slice(1);
  try {
    if (name.includes('..')) throw new Error('outside');
    const body = readFileSync(join(UI_DIR, name));
    response.writeHead(200, { 'Content-Type': TYPES[extname(name)] || 'application/octet-stream', 'Content-Security-Policy': CSP });
    response.end(body);
  } catch (_) {
    response.writeHead(404);
    response.end();
  }
}

// Serves ui/ on a free port; resolves to the page's address and a close function.
export async function serveUiFolder() {
  const server = createServer(serveUi);
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Playwright gives every launch a fresh profile folder of its own.
export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Polls with evaluate: the page's content policy forbids the string evaluation of waitForFunction.
export async function waitUntil(page, predicate, timeout) {
  const deadline = Date.now() + timeout;
  while (!(await page.evaluate(predicate))) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + predicate);
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
}

// A fresh page in a browser context of its own, in English; its script errors are collected in
// `errors`.
export async function openWizardPage(browser, url) {
  const context = await browser.newContext({ locale: 'en-US' });
  await context.addInitScript(() => {
    if (!localStorage.getItem('tarnwick-lang')) localStorage.setItem('tarnwick-lang', 'en');
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
  return { page, errors };
}
