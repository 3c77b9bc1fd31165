// Loads the built web site in headless Chromium, as a reader would, and
// checks what the reader sees:
//   * the reference index links every function NAMESPACE exports;
//   * every page opens without a console error, a script error, a failed
//     or refused request, or a request that leaves the machine;
//   * every image (the vignette's plots, the examples' plots) has loaded.
// Writes screenshots of the home page and of the vignette.
//   node tools/site-test.js SITE_DIR NAMESPACE SCREENSHOT_DIR
// Exits 0 when all is well, 1 on a failure, 77 when it cannot run here (no
// Chromium or no playwright-core), saying why.
'use strict';
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const SKIP = 77;
const [siteDir, namespaceFile, shotDir] = process.argv.slice(2);
if (!siteDir || !namespaceFile || !shotDir) {
  console.error('usage: node tools/site-test.js SITE_DIR NAMESPACE SCREENSHOT_DIR');
  process.exit(2);
}

function chromiumPath() {
  const candidates = [process.env.QUODREL_CHROMIUM, 'chromium', 'chromium-browser',
                      'google-chrome'].filter(Boolean);
  for (const name of candidates) {
    if (name.includes('/')) { if (fs.existsSync(name)) return name; continue; }
    for (const dir of (process.env.PATH || '').split(':')) {
      const file = path.join(dir, name);
      if (dir && fs.existsSync(file)) return file;
    }
  }
  return null;
}

function loadPlaywright() {
  try { return require('playwright-core'); } catch (e) { return null; }
}

function exportedFunctions(file) {
  const text = fs.readFileSync(file, 'utf8');
  return [...text.matchAll(/^export\(([^)]+)\)/gm)].map(m => m[1].trim());
}

function htmlPages(dir, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap(entry => {
    const rel = prefix + entry.name;
    if (entry.isDirectory()) {
      return ['deps', 'mathjax', 'vendor'].includes(rel) ? [] : htmlPages(path.join(dir, entry.name), rel + '/');
    }
    return entry.name.endsWith('.html') ? [rel] : [];
  });
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
                '.png': 'image/png', '.svg': 'image/svg+xml', '.json': 'application/json',
                '.woff': 'font/woff', '.woff2': 'font/woff2', '.ttf': 'font/ttf', '.xml': 'text/xml' };

// A static server of the site on a free port of localhost.
function serve(dir) {
  const root = path.resolve(dir);
  const server = http.createServer((req, res) => {
    let rel = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    if (rel.endsWith('/')) rel += 'index.html';
    const file = path.join(root, rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404); res.end('not found'); return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Opens one page; returns the problems a reader would meet there.
async function visit(context, base, rel) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', msg => { if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`); });
  page.on('pageerror', err => problems.push(`script error: ${err.message}`));
  page.on('requestfailed', req => problems.push(`request failed: ${req.url()} (${req.failure().errorText})`));
  page.on('response', res => { if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.url()}`); });
  page.on('request', req => {
    const url = new URL(req.url());
    if (!['127.0.0.1', 'localhost'].includes(url.hostname) && url.protocol !== 'data:') {
      problems.push(`request leaves the machine: ${req.url()}`);
    }
  });
  await page.route(url => !url.href.startsWith(base) && !url.href.startsWith('data:'),
                   route => route.abort('blockedbyclient'));
  try {
    await page.goto(base + rel, { waitUntil: 'networkidle', timeout: 30000 });
  } catch (e) {
    problems.push(`did not load: ${e.message.split('\n')[0]}`);
  }
  const images = await page.$$eval('img', imgs => imgs.map(img => ({
    src: img.getAttribute('src'), loaded: img.complete && img.naturalWidth > 0 })));
  for (const img of images) if (!img.loaded) problems.push(`image not loaded: ${img.src}`);
  return { page, problems, images: images.length };
}

async function main() {
  const executable = chromiumPath();
  if (!executable) { console.log('site test skipped: no Chromium found (apt-get install chromium)'); return SKIP; }
  const playwright = loadPlaywright();
  if (!playwright) {
    console.log('site test skipped: playwright-core is not installed (bash tools/setup.sh test installs it into tools/node_modules)');
    return SKIP;
  }
  const exported = exportedFunctions(namespaceFile);
  const pages = htmlPages(siteDir);
  const server = await serve(siteDir);
  const base = `http://127.0.0.1:${server.address().port}/`;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quodrel-chromium-'));
  const context = await playwright.chromium.launchPersistentContext(profile, {
    executablePath: executable,
    headless: true,
    // Playwright adds --no-sandbox unless the sandbox is asked for; root
    // cannot run Chromium's sandbox, anyone else keeps it.
    chromiumSandbox: process.getuid() !== 0,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const failures = [];
  let imageCount = 0;
  try {
    fs.mkdirSync(shotDir, { recursive: true });
    for (const rel of pages) {
      const { page, problems, images } = await visit(context, base, rel);
      imageCount += images;
      for (const p of problems) failures.push(`${rel}: ${p}`);
      if (rel === 'reference/index.html') {
        const links = await page.$$eval('main a', as => as.map(a => ({ text: a.textContent.trim(), href: a.href })));
        for (const name of exported) {
          const link = links.find(l => l.text === `${name}()` && l.href.startsWith(base + 'reference/'));
          if (!link) failures.push(`reference/index.html: no link to ${name}()`);
          else if (!pages.includes(link.href.slice(base.length).split('#')[0])) {
            failures.push(`reference/index.html: ${name}() links to a missing page ${link.href}`);
          }
        }
      }
      if (rel === 'articles/matching.html' && images < 3) {
        failures.push(`articles/matching.html: ${images} images, the vignette draws 3 plots`);
      }
      const shot = { 'index.html': 'home', 'articles/matching.html': 'vignette' }[rel];
      if (shot) {
        await page.screenshot({ path: path.join(shotDir, `${shot}.png`), fullPage: true });
        await page.screenshot({ path: path.join(shotDir, `${shot}-top.png`) });  // the first screen
      }
      await page.close();
    }
    for (const rel of ['index.html', 'reference/index.html', 'articles/matching.html', 'news/index.html']) {
      if (!pages.includes(rel)) failures.push(`${rel} was not built`);
    }
  } finally {
    await context.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  for (const f of failures) console.log(`FAIL ${f}`);
  console.log(`site: ${pages.length} pages, ${imageCount} images, ${exported.length} exported functions` +
              ` in the reference index; ${failures.length} problems; screenshots in ${shotDir}`);
  return failures.length ? 1 : 0;
}

main().then(code => process.exit(code), err => { console.error(err); process.exit(1); });
