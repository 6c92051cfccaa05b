// Layout facts of the wizard page as drawn, checked in the page itself. This file is one function
// expression: the browser tests evaluate it in the page, and the window tests run it through
// WebDriver. Called with a list of check names (all when empty), it answers a list of faults, each
// {check, what}.
(function layoutFaults(only) {
  const faults = [];
  const fault = (check, what) => faults.push({ check, what });
  const wanted = (check) => !only || only.length === 0 || only.includes(check);

  const shown = (el) => {
    if (!el || el.getClientRects().length === 0) return false;
    for (let node = el; node; node = node.parentElement) {
      if (getComputedStyle(node).visibility === 'hidden') return false;
    }
    return true;
  };
  const all = (selector) => [...document.querySelectorAll(selector)].filter(shown);
  const label = (el) => {
    const id = el.id ? '#' + el.id : el.tagName.toLowerCase() + [...el.classList].map((c) => '.' + c).join('');
    const text = (el.textContent || el.placeholder || '').trim().replace(/\s+/g, ' ');
    return text ? `${id} "${text.slice(0, 40)}"` : id;
  };
  const px = (value) => parseFloat(value) || 0;
  const overlaps = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;

  // The boxes of the lines a text takes inside an element.
  function textLines(el) {
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = new Set();
    for (const rect of range.getClientRects()) if (rect.width > 0) tops.add(Math.round(rect.top));
    return tops.size;
  }

  // Step bar: a row of pills, each holding exactly its own text, none over another.
  function stepBar() {
    const items = all('#stepsBar > *');
    if (items.length === 0) fault('stepBar', 'the step bar shows no items');
    items.forEach((item, i) => {
      const style = getComputedStyle(item);
      if (style.display === 'list-item' && style.listStyleType !== 'none') {
        fault('stepBar', `${label(item)} draws a list marker before its text`);
      }
      const range = document.createRange();
      range.selectNodeContents(item);
      const text = range.getBoundingClientRect();
      const box = item.getBoundingClientRect();
      if (text.left < box.left - 0.5 || text.right > box.right + 0.5 || item.scrollWidth > item.clientWidth) {
        fault('stepBar', `${label(item)} does not hold its text`);
      }
      for (const other of items.slice(i + 1)) {
        if (overlaps(box, other.getBoundingClientRect())) fault('stepBar', `${label(item)} overlaps ${label(other)}`);
      }
    });
  }

  // Nothing runs out of its box sideways, and the page itself never scrolls sideways.
  function overflow() {
    const boxes = 'button, select, .chip, .step, .card, .panel, .modal-card, .updateBanner, #errBox, #injectPanel label';
    for (const el of all(boxes)) {
      if (el.scrollWidth > el.clientWidth + 1) fault('overflow', `${label(el)} is wider than its box`);
    }
    if (document.documentElement.scrollWidth > window.innerWidth + 1) fault('overflow', 'the page scrolls sideways');
    for (const input of all('input[placeholder]')) {
      if (!input.placeholder) continue;
      const style = getComputedStyle(input);
      const context = document.createElement('canvas').getContext('2d');
      context.font = style.font;
      const room = input.clientWidth - px(style.paddingLeft) - px(style.paddingRight);
      if (context.measureText(input.placeholder).width > room + 1) {
        fault('overflow', `${label(input)} cuts its placeholder off`);
      }
    }
  }

  // A button, chip or menu says its label on one line.
  function oneLine() {
    for (const el of all('button, .chip')) {
      if (el.textContent.trim() && textLines(el) > 1) fault('oneLine', `${label(el)} wraps its label`);
    }
  }

  // Each label of the setup form sits right above its own input or right before it on its row.
  function formLabels() {
    const pairs = all('#injectPanel label').map((el) => ({
      el,
      text: el.querySelector('span').getBoundingClientRect(),
      input: el.querySelector('input').getBoundingClientRect(),
    }));
    for (const { el, text, input } of pairs) {
      const sideways = Math.min(text.right, input.right) - Math.max(text.left, input.left) > 0;
      const above = sideways && text.bottom <= input.top + 1 && input.top - text.bottom < 16;
      const rowwise = Math.min(text.bottom, input.bottom) - Math.max(text.top, input.top) > 0;
      const before = rowwise && text.right <= input.left + 1 && input.left - text.right < 40;
      if (!above && !before) fault('formLabels', `${label(el)} is not next to its input`);
      // No other label comes between a label and its input.
      for (const other of pairs) {
        if (other.el === el) continue;
        const t = other.text;
        const between =
          Math.min(t.right, input.right) - Math.max(t.left, input.left) > 0 && t.top >= text.top && t.bottom <= input.top + 1;
        if (above && between) fault('formLabels', `${label(other.el)} stands between ${label(el)} and its input`);
      }
    }
  }

  // Every character on screen is drawn from a font that has it: a character without a glyph is drawn
  // as the same empty box as a character that no font has.
  const glyphCache = new Map();
  function hasGlyph(font, ch) {
    const key = font + '\u0000' + ch;
    if (glyphCache.has(key)) return glyphCache.get(key);
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 64;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (text) => {
      context.clearRect(0, 0, 64, 64);
      context.font = font;
      context.fillText(text, 8, 44);
      return context.getImageData(0, 0, 64, 64).data.join(',');
    };
    const found = draw(ch) !== draw('\u{10FFFD}');
    glyphCache.set(key, found);
    return found;
  }

  function glyphs() {
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement && shown(node.parentElement)) texts.push([node.parentElement, node.data]);
    }
    // The menu's entries are read when it opens, whichever is chosen.
    for (const option of document.querySelectorAll('select option')) texts.push([option.parentElement, option.text]);
    for (const [el, text] of texts) {
      const style = getComputedStyle(el);
      const font = `${style.fontStyle} ${style.fontWeight} 32px ${style.fontFamily}`;
      const missing = [...new Set(text)].filter((ch) => ch.trim() && ch.codePointAt(0) > 0x7e && !hasGlyph(font, ch));
      if (missing.length > 0) fault('glyphs', `${label(el)} has no glyph for ${missing.slice(0, 8).join('')}`);
    }
  }

  // The error box lines up with the panels: inside the main area's padding.
  function errorBox() {
    const box = document.getElementById('errBox');
    if (!shown(box)) return;
    const main = document.querySelector('main');
    const area = main.getBoundingClientRect();
    const style = getComputedStyle(main);
    const rect = box.getBoundingClientRect();
    if (rect.left < area.left + px(style.paddingLeft) - 0.5 || rect.right > area.right - px(style.paddingRight) + 0.5) {
      fault('errorBox', 'the error box runs past the panels');
    }
  }

  // A button below a card grid keeps clear of it.
  function spacing() {
    for (const button of all('main button')) {
      const b = button.getBoundingClientRect();
      for (const grid of all('main .cards')) {
        if (grid.children.length === 0) continue;
        const g = grid.getBoundingClientRect();
        const sideways = Math.min(b.right, g.right) - Math.max(b.left, g.left) > 0;
        if (sideways && b.top >= g.top && b.top - g.bottom < 8) fault('spacing', `${label(button)} touches the cards above it`);
      }
    }
  }

  // What the user acts on next is in view: Back, Next and the update check, and an update notice.
  function inView() {
    const outside = (el) => {
      const r = el.getBoundingClientRect();
      return r.top < 0 || r.bottom > window.innerHeight || r.left < 0 || r.right > window.innerWidth;
    };
    for (const el of all('footer button')) {
      if (outside(el)) fault('inView', `${label(el)} is out of view`);
    }
    const banner = document.getElementById('updateBanner');
    if (shown(banner)) {
      const r = banner.getBoundingClientRect();
      if (r.bottom <= 0 || r.top >= window.innerHeight) fault('inView', 'the update notice is out of view');
    }
  }

  // Button labels can be read: 4.5:1 against what lies behind them (white on teal is the one exception).
  function contrast() {
    const rgba = (text) => {
      const m = text.match(/[\d.]+/g) || [0, 0, 0, 0];
      return [+m[0], +m[1], +m[2], m.length > 3 ? +m[3] : 1];
    };
    const over = (top, bottom) => top.slice(0, 3).map((c, i) => c * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const background = (el) => {
      const layers = [];
      for (let node = el; node; node = node.parentElement) layers.push(rgba(getComputedStyle(node).backgroundColor));
      return layers.reduceRight((below, layer) => over(layer, below), [255, 255, 255, 1]);
    };
    const luminance = ([r, g, b]) => {
      const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const teal = rgba(getComputedStyle(document.documentElement).getPropertyValue('--teal').trim().replace(
      /^#(..)(..)(..)$/, (_, r, g, b) => `${parseInt(r, 16)},${parseInt(g, 16)},${parseInt(b, 16)}`));
    // A disabled button is judged by its colours as if it were enabled.
    for (const button of all('button')) {
      if (!button.textContent.trim()) continue;
      const back = background(button);
      const ink = over(rgba(getComputedStyle(button).color), back);
      const whiteOnTeal = ink.slice(0, 3).every((c) => c > 250) && back.slice(0, 3).every((c, i) => Math.abs(c - teal[i]) < 2);
      const [hi, lo] = [luminance(ink), luminance(back)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      if (ratio < 4.5 && !whiteOnTeal) fault('contrast', `${label(button)} reads at ${ratio.toFixed(2)}:1`);
    }
  }

  const checks = { stepBar, overflow, oneLine, formLabels, glyphs, errorBox, spacing, inView, contrast };
  for (const [name, check] of Object.entries(checks)) if (wanted(name)) check();
  return faults;
})
