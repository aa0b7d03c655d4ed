'use strict';
// The status page of the real binary in Chromium. States the binary cannot reach here (no pairing
// service runs) are fed to the page by intercepting its "/state" requests.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startKelm, openBrowser, screenshotPath } = require('./kelm');

const BASE = {
  name: '', pairCode: '', platform: 'windows', scans: null, status: 'registering',
  updateUrl: '', updateVer: '', version: '0.1.9',
};
const snap = (over) => ({ ...BASE, ...over });

const LIVE = 'rgb(52, 211, 153)';
const IDLE = 'rgb(60, 60, 68)';
const DIM = 'rgb(91, 91, 100)';
const PAIRING = {
  kicker: 'PAIR THIS KELM',
  heading: 'Scan from your phone.',
  sub: 'SORVEN app \u203a Settings \u203a Kelm Listeners \u203a +',
};
const REACHING = 'Reaching SORVEN\u2026';
const HINT = 'No camera handy? Type the code instead.\n' +
  'The code renews itself \u2014 this screen always shows a live one.';
const WAITING = 'Listening \u2014 scans from your phone land here.';
const BARS = [['14px', '0s'], ['21px', '0.12s'], ['28px', '0.24s'], ['15px', '0.36s'], ['22px', '0.48s'],
  ['29px', '0.6s'], ['16px', '0.72s']];

let kelm;
let browser;

before(async () => {
  kelm = await startKelm();
  // A fixed locale and zone make the card's time predictable.
  browser = await openBrowser({ locale: 'en-GB', timezoneId: 'UTC' });
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: kelm.url });
});

after(async () => {
  if (browser) await browser.close();
  if (kelm) await kelm.stop();
});

// Counts the messages the page's event stream delivers, and whether injected markup ever ran.
function instrument() {
  window.__events = 0;
  const Native = window.EventSource;
  window.EventSource = function (url, init) {
    const es = new Native(url, init);
    es.addEventListener('message', () => { window.__events++; });
    return es;
  };
}

// Opens the page. With `state`, "/state" answers from page.feed (changeable) and the event stream is
// cut, so that nothing redraws behind the test's back; without it the page talks to the binary alone.
async function openPage(state, { initScript } = {}) {
  const page = await browser.context.newPage();
  page.paths = [];
  page.types = {};
  page.on('request', (r) => page.paths.push(new URL(r.url()).pathname));
  page.on('response', (r) => { page.types[new URL(r.url()).pathname] = r.headers()['content-type']; });
  await page.addInitScript(instrument);
  if (initScript) await page.addInitScript(initScript);
  if (state !== undefined) {
    page.feed = { respond: (route) => route.fulfill({ json: page.feed.state }), state };
    await page.route('**/state', (route) => page.feed.respond(route));
    await page.route('**/events', (route) => route.abort());
  }
  await page.goto(`${kelm.url}/`);
  await page.waitForFunction(() => document.getElementById('pilltext').textContent !== 'starting');
  await page.waitForFunction(() => [...document.images].every((i) => i.complete));
  return page;
}

// Everything the page shows, read in one go.
function readView(page) {
  return page.evaluate(() => {
    const q = (sel) => document.querySelector(sel);
    const text = (sel) => (q(sel) ? q(sel).textContent : null);
    const img = q('#main img');
    return {
      pill: text('#pilltext'),
      dot: getComputedStyle(q('#dot')).backgroundColor,
      version: text('#ver'),
      kicker: q('.kicker') ? q('.kicker').innerText : null,
      heading: text('h1'),
      sub: text('.sub'),
      qr: img && {
        src: img.getAttribute('src'), alt: img.alt, natural: img.naturalWidth, shown: img.getBoundingClientRect().width,
      },
      code: text('.code'),
      hint: q('.hint') ? q('.hint').innerText : null,
      wait: text('.wait'),
      bars: [...document.querySelectorAll('.bars i')].map((i) => {
        const cs = getComputedStyle(i);
        return [cs.height, cs.animationDelay];
      }),
      cards: [...document.querySelectorAll('.card')].map((c) => ({
        title: c.querySelector('.title').textContent,
        time: c.querySelector('.time').textContent,
        cells: [...c.querySelectorAll('.cell')].map((x) => [x.querySelector('.lbl').textContent,
          x.querySelector('.val').textContent]),
      })),
      banner: q('#update').hidden ? null : {
        text: text('#update-text'),
        link: text('#update-link'),
        href: q('#update-link').getAttribute('href'),
        target: q('#update-link').target,
      },
    };
  });
}

function assertShows(view, want, name) {
  for (const [key, value] of Object.entries(want)) assert.deepEqual(view[key], value, `${name}: ${key}`);
}

test('a first run that cannot reach the service shows the pairing view without a code', async () => {
  const page = await openPage();
  await page.waitForFunction(() => window.__events >= 1);
  assert.equal(page.types['/events'], 'text/event-stream');
  assertShows(await readView(page), {
    pill: 'registering', dot: IDLE, version: '0.1.9', ...PAIRING, qr: null, code: null, wait: REACHING,
  }, 'real binary');
  assert.equal(await page.title(), 'SORVEN Kelm');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.ok(!page.paths.includes('/qr.png'), 'no QR image without a code');
  await page.close();
});

test('every status shows its view, pill and dot', async (t) => {
  const cases = [
    {
      name: 'registering, no code', state: { status: 'registering' },
      want: { pill: 'registering', dot: IDLE, ...PAIRING, qr: null, code: null, hint: null, wait: REACHING, bars: [] },
    },
    {
      name: 'unclaimed with a code', state: { status: 'unclaimed', pairCode: 'K7 P&Q<9>' },
      want: {
        pill: 'waiting to pair', dot: IDLE, ...PAIRING,
        qr: { src: '/qr.png?c=K7%20P%26Q%3C9%3E', alt: 'Pair QR', natural: 512, shown: 216 },
        code: 'K7 P&Q<9>', hint: HINT, wait: null,
      },
      screenshot: 'pairing.png',
    },
    {
      name: 'registering with a code', state: { status: 'registering', pairCode: 'ABC123' },
      want: { pill: 'registering', ...PAIRING, code: 'ABC123', wait: null },
    },
    {
      name: 'connecting', state: { status: 'connecting', name: 'Front desk' },
      want: {
        pill: 'connecting', dot: IDLE, kicker: 'RECONNECTING', heading: 'Front desk',
        sub: 'Click any field to copy it.', qr: null, code: null, bars: BARS, wait: WAITING, cards: [],
      },
    },
    {
      name: 'offline without a name', state: { status: 'offline', pairCode: 'ABC123' },
      want: { pill: 'offline', dot: IDLE, kicker: 'RECONNECTING', heading: 'Kelm', qr: null, bars: BARS },
    },
    {
      name: 'online with a name', state: { status: 'online', name: 'Front desk', scans: [] },
      want: { pill: 'Front desk', dot: LIVE, kicker: 'LISTENING', heading: 'Front desk', bars: BARS, wait: WAITING },
    },
    {
      name: 'online without a name', state: { status: 'online' },
      want: { pill: 'connected', dot: LIVE, kicker: 'LISTENING', heading: 'Kelm', bars: BARS },
    },
    {
      name: 'a status the page does not know', state: { status: 'paused' },
      want: { pill: 'paused', dot: IDLE, kicker: 'RECONNECTING', heading: 'Kelm' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(snap(c.state));
      if (c.screenshot) await page.screenshot({ path: screenshotPath(c.screenshot) });
      assertShows(await readView(page), c.want, c.name);
      await page.close();
    });
  }
});

test('a scan card shows the known fields in order, titled by the full name', async (t) => {
  const everyField = {
    postal: '69001', state: 'Rh\u00f4ne', city: 'Lyon', addressLine: '12 Rue de la R\u00e9publique',
    expiry: '2031-04-30', idNumber: 'X4RTBPFW4', sex: 'F', dob: '1990-01-02', lastName: 'Ruiz',
    firstName: 'Ana Mar\u00eda', fullName: 'Ana Mar\u00eda Ruiz',
  };
  const cases = [
    {
      name: 'every field', at: '2026-09-05T11:06:18.123456789+02:00', fields: everyField,
      want: {
        title: 'Ana Mar\u00eda Ruiz', time: '09:06',
        cells: [['NAME', 'Ana Mar\u00eda Ruiz'], ['FIRST', 'Ana Mar\u00eda'], ['LAST', 'Ruiz'],
          ['DATE OF BIRTH', '1990-01-02'], ['SEX', 'F'], ['ID NO', 'X4RTBPFW4'], ['EXPIRES', '2031-04-30'],
          ['ADDRESS', '12 Rue de la R\u00e9publique'], ['CITY', 'Lyon'], ['STATE', 'Rh\u00f4ne'], ['POSTAL', '69001']],
      },
      screenshot: 'scan-card.png',
    },
    {
      name: 'only keys outside the table', at: '2026-09-05T07:05:00Z',
      fields: { nickname: 'Ace', FullName: 'letter case counts', dob_: 'x' },
      want: { title: 'Guest', time: '07:05', cells: [] },
    },
    {
      name: 'empty values get no cell', at: '2026-09-05T23:59:59.999999999Z',
      fields: { fullName: '', dob: '', city: 'Lyon', postal: '69001' },
      want: { title: 'Guest', time: '23:59', cells: [['CITY', 'Lyon'], ['POSTAL', '69001']] },
    },
    {
      name: 'no fields at all', at: '2026-09-05T12:00:00+05:30', fields: null,
      want: { title: 'Guest', time: '06:30', cells: [] },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(snap({ status: 'online', name: 'Desk', scans: [{ at: c.at, fields: c.fields }] }));
      const view = await readView(page);
      assert.deepEqual(view.cards, [c.want]);
      assert.deepEqual(view.bars, [], 'no waiting bars beside a scan');
      if (c.screenshot) {
        await page.locator('.cell').nth(5).hover();
        await page.screenshot({ path: screenshotPath(c.screenshot), animations: 'disabled' });
      }
      await page.close();
    });
  }
});

test('hostile values are shown literally, run nothing and are copied exactly', async () => {
  const fields = {
    fullName: '<img src=x onerror="window.__pwned=\'title\'">',
    idNumber: '"><img src=x onerror=window.__pwned=\'attr\'>',
    addressLine: 'Tom & "Jerry" <b>bold</b> &amp; &lt; \'single\'',
    city: 'Line one\r\nLine two',
    dob: '1990-01-02',
  };
  const name = '<script>window.__pwned="name"</script>&';
  const page = await openPage(snap({
    status: 'online', name, scans: [{ at: '2026-09-05T11:06:18+02:00', fields }],
  }));
  await page.bringToFront();
  const view = await readView(page);
  assert.equal(view.pill, name);
  assert.equal(view.heading, name);
  assert.deepEqual(view.cards[0].title, fields.fullName);
  const shown = [['NAME', 'fullName'], ['DATE OF BIRTH', 'dob'], ['ID NO', 'idNumber'], ['ADDRESS', 'addressLine'],
    ['CITY', 'city']];
  // The markup parser turns a CR LF in element content into LF; only the copy must keep it.
  assert.deepEqual(view.cards[0].cells, shown.map(([label, key]) => [label, fields[key].replace(/\r\n/g, '\n')]));
  assert.equal(await page.locator('#main img, #main b, #main script').count(), 0);

  const cells = page.locator('.cell');
  for (const [i, [, key]] of shown.entries()) {
    await page.evaluate(() => navigator.clipboard.writeText('(before)'));
    await cells.nth(i).click();
    await page.waitForFunction((n) => document.querySelectorAll('.cell')[n].classList.contains('copied'), i);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), fields[key], key);
  }
  await page.waitForLoadState('networkidle');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.ok(!page.paths.includes('/x'), 'no injected image was loaded');
  await page.close();
});

// Records each change of the first cell's mark with its label colour and time.
async function watchMark(page) {
  await page.evaluate(() => {
    const cell = document.querySelector('.cell');
    window.__marks = [];
    new MutationObserver(() => {
      window.__marks.push({
        copied: cell.classList.contains('copied'),
        colour: getComputedStyle(cell.querySelector('.lbl')).color,
        at: performance.now(),
      });
    }).observe(cell, { attributes: true, attributeFilter: ['class'] });
  });
}

const ONE_SCAN = snap({ status: 'online', scans: [{ at: '2026-09-05T11:06:18Z', fields: { idNumber: 'X4RTBPFW4' } }] });

test('a copied field turns its label green for 900 ms', async () => {
  const page = await openPage(ONE_SCAN);
  await page.bringToFront();
  await watchMark(page);
  await page.locator('.cell').click();
  await page.waitForFunction(() => window.__marks.length >= 2, null, { timeout: 5000 });
  const marks = await page.evaluate(() => window.__marks);
  assert.deepEqual(marks.map((m) => [m.copied, m.colour]), [[true, LIVE], [false, DIM]]);
  const held = marks[1].at - marks[0].at;
  assert.ok(held >= 890 && held < 3000, `mark held ${held} ms`);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'X4RTBPFW4');
  await page.close();
});

test('a refused clipboard write shows no mark', async () => {
  const refuse = () => {
    window.__writes = 0;
    navigator.clipboard.writeText = () => { window.__writes++; return Promise.reject(new DOMException('denied')); };
  };
  const page = await openPage(ONE_SCAN, { initScript: refuse });
  await watchMark(page);
  await page.locator('.cell').click();
  await page.waitForFunction(() => window.__writes === 1);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(await page.evaluate(() => window.__marks), []);
  await page.close();
});

test('the update banner needs both a version and a web link', async (t) => {
  const url = 'https://downloads.example.com/kelm/0.2.0/kelm-windows.zip';
  const cases = [
    {
      name: 'both set', state: { updateVer: '0.2.0', updateUrl: url },
      want: { text: 'Version 0.2.0 is available.', link: 'Update', href: url, target: '_blank' },
    },
    { name: 'link empty', state: { updateVer: '0.2.0', updateUrl: '' }, want: null },
    { name: 'version empty', state: { updateVer: '', updateUrl: url }, want: null },
    { name: 'a link that would run script', state: { updateVer: '0.2.0', updateUrl: 'javascript:alert(1)' }, want: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(snap(c.state));
      assert.deepEqual((await readView(page)).banner, c.want);
      assert.equal(await page.locator('#update').isVisible(), c.want !== null);
      await page.close();
    });
  }
});

test('the banner goes away when a later snapshot drops the update', async () => {
  const page = await openPage(snap({ updateVer: '0.2.0', updateUrl: 'https://example.com/k.zip' }));
  assert.ok(await page.locator('#update').isVisible());
  page.feed.state = snap({ status: 'offline' });
  await page.evaluate(() => refresh());
  assert.equal((await readView(page)).banner, null);
  await page.close();
});

test('a snapshot without a version keeps the version shown before', async () => {
  const page = await openPage(snap({ version: '0.2.7' }));
  assert.equal((await readView(page)).version, '0.2.7');
  page.feed.state = snap({ status: 'offline', version: '' });
  await page.evaluate(() => refresh());
  assertShows(await readView(page), { pill: 'offline', version: '0.2.7' }, 'after an empty version');
  await page.close();
});

test('a failed refresh keeps what the page shows', async (t) => {
  const cases = [
    { name: 'refused', respond: (route) => route.fulfill({ status: 403, contentType: 'text/plain', body: 'forbidden\n' }) },
    { name: 'not JSON', respond: (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"status":' }) },
    { name: 'JSON null', respond: (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }) },
    { name: 'network error', respond: (route) => route.abort() },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(snap({ status: 'online', name: 'Desk', scans: ONE_SCAN.scans }));
      const before = await readView(page);
      page.feed.respond = c.respond;
      await page.evaluate(() => refresh());
      assert.deepEqual(await readView(page), before);
      await page.close();
    });
  }
});

test('the pill reads "starting" and the main area is empty until the first answer', async () => {
  const page = await browser.context.newPage();
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/state', async (route) => {
    await held;
    await route.fulfill({ json: snap({ status: 'offline' }) });
  });
  await page.route('**/events', (route) => route.abort());
  await page.goto(`${kelm.url}/`);
  assertShows(await readView(page), { pill: 'starting', kicker: null, banner: null, version: '' }, 'before');
  release();
  await page.waitForFunction(() => document.getElementById('pilltext').textContent === 'offline');
  await page.close();
});

test('a message on the binary\'s event stream redraws the page', async () => {
  const page = await openPage();
  await page.waitForFunction(() => window.__events >= 1);
  await page.waitForFunction(() => document.getElementById('pilltext').textContent === 'registering');
  // From now on "/state" answers differently; only the next event (the binary's 30 s prune signal)
  // may bring that to the screen.
  await page.route('**/state', (route) => route.fulfill({ json: snap({ status: 'online', name: 'Event desk' }) }));
  await page.waitForFunction(() => document.getElementById('pilltext').textContent === 'Event desk', null,
    { timeout: 45000 });
  const events = await page.evaluate(() => window.__events);
  assert.ok(events >= 2, `${events} event(s)`);
  // One fetch at load and one per message: the page never polls.
  assert.equal(page.paths.filter((p) => p === '/state').length, events + 1);
  await page.close();
});
