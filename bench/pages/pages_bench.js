// The pages' production build: bytes per file, raw and Brotli-compressed, and
// the time from navigation to the first paint of the main page in headless
// Chromium, against a bare document under the same server and policy (rounds
// interleaved, each in a fresh context, so every round loads cold).
//   cd pages && npm run build && npm run bench [-- rounds]
import { readFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { DIST, PAIRED, baseAnswers, installStub, launchChromium, serveDist } from '../../pages/tests/browser/harness.js';

const rounds = Number(process.argv[2] ?? 20);

// The seed's page table: all files, and its scripts and stylesheet.
const SEED_TOTAL = 293643;
const SEED_JS_CSS = 75000;

function brotli(bytes) {
  return brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  }).length;
}

async function sizes() {
  const rows = [];
  for (const name of (await readdir(DIST, { recursive: true })).sort()) {
    if (!/\.\w+$/.test(name)) continue;
    const bytes = await readFile(join(DIST, name));
    rows.push({ name, raw: bytes.length, brotli: brotli(bytes) });
  }
  const sum = (filter) => rows.filter(filter).reduce((a, r) => [a[0] + r.raw, a[1] + r.brotli], [0, 0]);
  const width = Math.max(...rows.map((r) => r.name.length));
  console.log(`${'file'.padEnd(width)}  ${'raw'.padStart(8)}  ${'brotli'.padStart(8)}`);
  for (const r of rows) console.log(`${r.name.padEnd(width)}  ${String(r.raw).padStart(8)}  ${String(r.brotli).padStart(8)}`);
  const jsCss = sum((r) => /\.(js|css)$/.test(r.name));
  const fonts = sum((r) => r.name.endsWith('.woff2'));
  const all = sum(() => true);
  console.log(`\nJS + CSS: ${jsCss[0]} raw, ${jsCss[1]} brotli (seed ${SEED_JS_CSS}; goal at most ${SEED_JS_CSS / 3})`);
  console.log(`fonts: ${fonts[0]} raw, ${fonts[1]} brotli`);
  console.log(`all ${rows.length} files: ${all[0]} raw, ${all[1]} brotli (seed ${SEED_TOTAL})`);
}

const BARE = '<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><title>x</title></head><body><p>Loading…</p></body></html>';

async function firstPaint() {
  const server = await serveDist(DIST, { '/bench-bare.html': Buffer.from(BARE) });
  const browser = await launchChromium();
  const config = encodeURIComponent(JSON.stringify({ answers: baseAnswers(PAIRED) }));
  const measure = async (path) => {
    const context = await browser.newContext({ viewport: { width: 640, height: 480 } });
    await context.addInitScript(installStub);
    const page = await context.newPage();
    await page.goto(`${server.origin}${path}#${config}`);
    const ms = await page.evaluate(
      () =>
        new Promise((done) => {
          const pick = (entries) => entries.find((e) => e.name === 'first-contentful-paint');
          const seen = pick(performance.getEntriesByType('paint'));
          if (seen) return done(seen.startTime);
          new PerformanceObserver((list) => {
            const e = pick(list.getEntries());
            if (e) done(e.startTime);
          }).observe({ type: 'paint', buffered: true });
        }),
    );
    await context.close();
    return ms;
  };
  const main = [];
  const bare = [];
  for (let i = 0; i < rounds; i++) {
    main.push(await measure('/index.html'));
    bare.push(await measure('/bench-bare.html'));
  }
  await browser.close();
  server.close();
  const report = (label, xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const median = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
    console.log(`${label}: min ${s[0].toFixed(1)} ms, median ${median.toFixed(1)} ms (${s.length} rounds)`);
  };
  console.log('\nnavigation → first contentful paint');
  report('main page (index.html)', main);
  report('bare document', bare);
}

await sizes();
await firstPaint();
