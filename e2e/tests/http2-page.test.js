import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import http2 from 'node:http2'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { launchBrowser } from '../lib/browser.js'
import { startHarrowbay } from '../lib/harrowbay.js'

/* global document -- the functions these tests hand to evaluate run in the page */

// A page of many resources, as a site serves them over HTTP/2; Chromium loads it once directly and
// once through the proxy with HTTP/2 preferred.
const HOST = 'h2page.localhost'
const RESOURCES = 30
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64')

function page() {
  const images = Array.from({ length: RESOURCES }, (_, i) => `<img src="/img/${i}.png" alt="${i}">`).join('\n')
  return `<!doctype html><html><head><title>h2 page</title></head><body>\n${images}\n</body></html>`
}

async function startSite(dir) {
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
    '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'),
    '-subj', '/CN=' + HOST, '-addext', 'subjectAltName=DNS:' + HOST,
  ], { stdio: 'ignore' }) // prettier-ignore
  const protocols = []
  const server = http2.createSecureServer(
    { key: readFileSync(join(dir, 'key.pem')), cert: readFileSync(join(dir, 'cert.pem')), allowHTTP1: true },
    (req, res) => {
      if (req.url !== '/favicon.ico') protocols.push(req.httpVersion)
      if (req.url === '/') {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' })
        res.end(page())
      } else if (req.url.startsWith('/img/')) {
        res.writeHead(200, { 'content-type': 'image/png' })
        res.end(PIXEL)
      } else {
        res.writeHead(404)
        res.end()
      }
    },
  )
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { server, protocols, url: `https://${HOST}:${server.address().port}/` }
}

/** Loads the page and says what the browser ended up with. */
async function load(browser, url) {
  const tab = await browser.context.newPage()
  await tab.goto(url, { waitUntil: 'load' })
  const shown = await tab.evaluate(() => ({
    html: document.documentElement.outerHTML,
    loaded: [...document.images].filter((img) => img.complete && img.naturalWidth === 1).length,
  }))
  await tab.close()
  return shown
}

describe('a page over HTTP/2 through the proxy', () => {
  let dir
  let site
  let harrowbay
  const browsers = []

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'harrowbay-h2page-'))
    site = await startSite(dir)
    harrowbay = await startHarrowbay({ settings: { preferHTTP2: true }, env: { SSL_CERT_FILE: join(dir, 'cert.pem') } })
  })
  after(async () => {
    await Promise.allSettled(browsers.map((b) => b.close()))
    await harrowbay?.close()
    site?.server.close()
    rmSync(dir, { recursive: true, force: true })
  })

  test('every resource is recorded as HTTP/2 and the page is the one loaded directly', async () => {
    const args = ['--ignore-certificate-errors']
    const direct = await launchBrowser({ args })
    browsers.push(direct)
    const proxied = await launchBrowser({
      args: [...args, `--proxy-server=http://127.0.0.1:${harrowbay.port}`, '--proxy-bypass-list=<-loopback>'],
    })
    browsers.push(proxied)

    const expected = await load(direct, site.url)
    assert.equal(expected.loaded, RESOURCES)
    site.protocols.length = 0
    const seen = await load(proxied, site.url)
    assert.equal(seen.loaded, RESOURCES)
    assert.equal(seen.html, expected.html)

    // The proxy spoke HTTP/2 on both sides.
    assert.equal(site.protocols.length, RESOURCES + 1)
    assert.ok(
      site.protocols.every((v) => v === '2.0'),
      site.protocols.join(' '),
    )
    const records = await fetch(harrowbay.origin + '/api/summaries').then((r) => r.json())
    const ofPage = records.filter((r) => r.host === HOST && r.path !== '/favicon.ico')
    assert.equal(ofPage.length, RESOURCES + 1)
    assert.ok(ofPage.every((r) => r.http_version === 'HTTP/2.0' && r.status_code === 200))
    assert.deepEqual(ofPage.map((r) => r.path).sort(), ['/', ...Array.from({ length: RESOURCES }, (_, i) => `/img/${i}.png`)].sort())
  })
})
