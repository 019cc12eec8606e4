import assert from 'node:assert/strict'
import http from 'node:http'
import { after, before, describe, test } from 'node:test'
import { expect } from '../lib/expect.js'
import { liveTab } from '../lib/consolePage.js'
import { startStack } from '../lib/fixture.js'

/* global document -- the functions these tests hand to evaluate run in the page */

// Names a hostile page can make resolve to this machine; Chromium maps them to 127.0.0.1.
const REBOUND_NAMES = ['localhost.evil.example', '127.0.0.1.evil.example']
const SECRET = 'session=e2e-secret-cookie'

/** The Content Security Policy complaints a page logs. */
function policyComplaints(page) {
  const seen = []
  page.on('console', (m) => {
    if (/Content Security Policy|X-Frame-Options/.test(m.text())) seen.push(m.text())
  })
  return seen
}

describe('pages of other sites in the same browser', () => {
  let stack

  before(async () => {
    stack = await startStack({
      browser: { args: ['--host-resolver-rules=' + REBOUND_NAMES.map((n) => `MAP ${n} 127.0.0.1`).join(', ')] },
    })
    await stack.send('/api/items.json', { headers: { Cookie: SECRET } })
  })
  after(() => stack?.close())

  test('a page under a name that resolves here reads and clears nothing', async () => {
    for (const name of REBOUND_NAMES) {
      const page = await stack.context.newPage()
      await page.goto(`http://${name}:${stack.harrowbay.port}/`)
      const seen = await page.evaluate(async () => {
        const read = async (path, init) => {
          try {
            const r = await fetch(path, { ...init, signal: AbortSignal.timeout(5000) })
            const type = r.headers.get('content-type') || ''
            return { status: r.status, type, text: type.startsWith('text/event-stream') ? '' : await r.text() }
          } catch (err) {
            return { status: 0, type: '', text: String(err) }
          }
        }
        return {
          page: document.documentElement.outerHTML,
          list: await read('/api/requests'),
          har: await read('/api/export/har'),
          events: await read('/events'),
          clear: await read('/api/requests', { method: 'DELETE' }),
        }
      })
      await page.close()
      assert.ok(!JSON.stringify(seen).includes(SECRET), name)
      for (const what of ['list', 'har', 'events', 'clear']) {
        assert.notEqual(seen[what].status, 200, `${name} ${what}: ${JSON.stringify(seen[what]).slice(0, 200)}`)
      }
      assert.ok(!seen.page.includes('id="app"'), `${name} got the console page`)
    }

    const res = await fetch(stack.harrowbay.origin + '/api/requests')
    assert.ok((await res.text()).includes(SECRET), 'the capture is still there')
  })

  test('a page on another origin cannot frame the replay view', async () => {
    const debug = `${stack.harrowbay.origin}/debug?method=DELETE&url=${encodeURIComponent(stack.harrowbay.origin + '/api/requests')}`
    // Served from this machine too, so that only the console's own answer decides.
    const attacker = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' })
      res.end(`<iframe src="${debug}"></iframe>`)
    })
    await new Promise((r) => attacker.listen(0, '127.0.0.1', r))
    const page = await stack.context.newPage()
    try {
      await page.goto(`http://127.0.0.1:${attacker.address().port}/`)
      const frame = page.frames().find((f) => f !== page.mainFrame())
      // A refused frame shows the browser's own error page instead.
      assert.ok(!frame.url().startsWith(stack.harrowbay.origin), frame.url())
      assert.equal(await frame.locator('.debug-view').count(), 0, 'the replay view drew inside the frame')
    } finally {
      await page.close()
      // The browser may keep a connection it never used, which close() would wait for.
      attacker.closeAllConnections()
      await new Promise((r) => attacker.close(r))
    }
  })

  test('the console runs whole under its own policy', async () => {
    await stack.send('/img/photo.png')
    const page = await stack.context.newPage()
    const complaints = policyComplaints(page)
    const connected = page.waitForEvent('console', { predicate: (m) => m.text() === 'SSE connected', timeout: 15000 })
    await page.goto(stack.harrowbay.origin + '/')
    await connected

    await liveTab(page).locator('td.cell-url', { hasText: '/img/photo.png' }).click()
    await page.waitForURL(/\/detail\//)
    await expect(page.locator('.detail-thumb img[alt="缩略图"]')).toHaveCount(1)
    await page.locator('.detail-thumb img').evaluate((img) => img.decode())

    await page.goto(`${stack.harrowbay.origin}/debug?url=${encodeURIComponent(stack.upstream.url('/api/items.json'))}`)
    await page.locator('.debug-view').getByRole('button', { name: '发送', exact: true }).click()
    await expect(page.locator('.debug-view')).toContainText('alpha')
    assert.deepEqual(complaints, [])
    await page.close()
  })
})
