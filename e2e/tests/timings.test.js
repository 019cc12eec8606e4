import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { expect } from '../lib/expect.js'
import { liveTab } from '../lib/consolePage.js'
import { openConsole } from '../lib/browser.js'
import { startStack } from '../lib/fixture.js'

const FIGURE = /^\d+(\.\d+)?ms$/

describe('exchange timings', () => {
  let stack
  let page
  let live

  before(async () => {
    stack = await startStack()
    page = await openConsole(stack.context, stack.harrowbay.origin)
    live = liveTab(page)
  })
  after(() => stack?.close())

  test('a proxied request shows its phases in the waterfall column, the detail bar and the HAR export', async () => {
    await stack.send('/api/items.json?timed=1')
    const row = live.locator('tbody tr', { hasText: '/api/items.json?timed=1' })
    await expect(row.locator('td.cell-method')).toHaveText('GET')

    // Off by default; the toggle adds the column, whose bar names its phases in text.
    assert.equal(await live.locator('.waterfall-track').count(), 0)
    const toggle = live.getByRole('button', { name: '瀑布图' })
    await toggle.click()
    assert.equal(await toggle.getAttribute('aria-pressed'), 'true')
    await expect(live.locator('thead th').last()).toHaveText('瀑布图')
    const track = row.locator('.waterfall-track')
    await expect(track.locator('.timing-segment.phase-wait')).toHaveCount(1)
    assert.match(await track.getAttribute('aria-label'), /等待响应 \d+(\.\d+)?ms/)
    const bar = await track.locator('.waterfall-bar').boundingBox()
    assert.ok(bar.width >= 2, JSON.stringify(bar))

    await row.locator('td.cell-url').click()
    await page.waitForURL(/\/detail\//)
    const panel = page.getByRole('region', { name: '耗时分布' })
    await expect(panel.locator('.timing-item[data-phase="wait"] dt')).toHaveText('等待响应')
    for (const phase of ['dns', 'connect', 'wait', 'receive']) {
      assert.match((await panel.locator(`.timing-item[data-phase="${phase}"] dd`).textContent()).trim(), FIGURE, phase)
    }
    assert.equal((await panel.locator('.timing-item[data-phase="ssl"] dd').textContent()).trim(), '—')

    const har = await fetch(stack.harrowbay.origin + '/api/export/har').then((r) => r.json())
    const entry = har.log.entries.find((e) => e.request.url.includes('timed=1'))
    const t = entry.timings
    assert.equal(t.ssl, -1)
    assert.ok(t.dns >= 0 && t.connect >= 0 && t.wait >= 0, JSON.stringify(t))
    // The record's duration stays the time; the proxy's own share of it is blocked.
    const record = await fetch(stack.harrowbay.origin + '/api/requests').then((r) => r.json())
    assert.equal(entry.time, record.find((r) => r.url.includes('timed=1')).duration_ms)
    const sum = Math.max(t.blocked, 0) + t.dns + t.connect + t.send + t.wait + t.receive
    assert.ok(t.blocked === -1 ? sum >= entry.time : Math.abs(entry.time - sum) < 0.01, JSON.stringify(entry))
  })
})
