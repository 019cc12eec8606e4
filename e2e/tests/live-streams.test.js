import assert from 'node:assert/strict'
import http from 'node:http'
import { after, before, describe, test } from 'node:test'
import { expect } from '../lib/expect.js'
import { openDetail } from '../lib/consolePage.js'
import { openConsole } from '../lib/browser.js'
import { startStack } from '../lib/fixture.js'
import { openWebSocketViaProxy } from '../lib/websocket.js'

/** Polls `read` until it returns something truthy. */
async function waitFor(read, what) {
  const deadline = Date.now() + 10000
  for (;;) {
    const value = read()
    if (value) return value
    if (Date.now() > deadline) assert.fail('waited in vain for ' + what)
    await new Promise((r) => setTimeout(r, 20))
  }
}

/** A GET through the proxy whose answer is read as it comes; `text` grows with it. */
function streamViaProxy(proxyPort, url) {
  const target = new URL(url)
  const seen = { text: '', ended: false }
  const req = http.request({ host: '127.0.0.1', port: proxyPort, path: target.href, headers: { Host: target.host } }, (res) => {
    res.setEncoding('utf8')
    res.on('data', (chunk) => (seen.text += chunk))
    res.on('end', () => (seen.ended = true))
  })
  req.on('error', () => {})
  req.end()
  return seen
}

describe('live streams in the detail view', () => {
  let stack
  let page

  before(async () => {
    stack = await startStack()
    page = await openConsole(stack.context, stack.harrowbay.origin)
  })
  after(() => stack?.close())

  test('WebSocket messages both ways appear as they pass, binary ones in hex', async () => {
    const socket = await openWebSocketViaProxy(stack.harrowbay.port, stack.upstream.url('/ws/chat'))
    try {
      await waitFor(() => socket.received.length === 1, 'the greeting')
      await openDetail(page, '/ws/chat')
      await page.locator('.detail-view').getByRole('button', { name: '消息', exact: true }).click()

      const rows = page.locator('.ws-row')
      await expect(rows).toHaveCount(1)
      const cells = (row) =>
        row
          .locator('td')
          .allTextContents()
          .then((all) => all.map((t) => t.trim()))
      const [direction, , type, size, preview] = await cells(rows.nth(0))
      assert.deepEqual([direction, type, size, preview], ['↓ 接收', 'binary', '4 B', '00 01 fe ff'])

      socket.send('hello 1')
      await expect(rows).toHaveCount(3)
      assert.deepEqual(
        (await cells(rows.nth(1))).filter((_, i) => i !== 1),
        ['↑ 发送', 'text', '7 B', 'hello 1'],
      )
      assert.deepEqual(
        (await cells(rows.nth(2))).filter((_, i) => i !== 1),
        ['↓ 接收', 'text', '13 B', 'echo: hello 1'],
      )
      assert.match((await cells(rows.nth(1)))[1], /^\d{2}:\d{2}:\d{2}\.\d{3}$/)

      socket.send('hello 2')
      await expect(rows).toHaveCount(5)
      await expect(rows.nth(4)).toContainText('echo: hello 2')

      await rows.nth(0).click()
      await expect(page.locator('.ws-messages .hex-view')).toContainText('00 01 fe ff')
      await rows.nth(2).click()
      await expect(page.locator('.ws-messages pre.body-preview')).toHaveText('echo: hello 1')
      assert.equal(await page.locator('.ws-messages .hex-view').count(), 0)
      await page.goBack()
    } finally {
      socket.close()
    }
  })

  test('an event stream lists its events while it flows, then shows it ended', async () => {
    const client = streamViaProxy(stack.harrowbay.port, stack.upstream.url('/events?feed=prices'))
    const upstream = await waitFor(() => stack.upstream.eventStreams[0], 'the upstream stream')
    upstream.write('data: tick 1\n\n')
    await waitFor(() => client.text.includes('tick 1'), 'the client to see the first event')

    await openDetail(page, '/events?feed=prices')
    await page.locator('.detail-view').getByRole('button', { name: '响应', exact: true }).click()
    const rows = page.locator('.sse-row')
    await expect(rows).toHaveCount(1)
    await expect(rows.nth(0)).toContainText('tick 1')
    await expect(page.locator('.sse-state')).toContainText('接收中')

    upstream.write('event: update\nid: 2\ndata: tick 2\n\n')
    await expect(rows).toHaveCount(2)
    const second = await rows
      .nth(1)
      .locator('td')
      .allTextContents()
      .then((all) => all.map((t) => t.trim()))
    assert.deepEqual(second, ['2', 'update #2', 'tick 2'])
    assert.equal(client.ended, false)

    upstream.end('data: last\n\n')
    await waitFor(() => client.ended, 'the client to see the end')
    await expect(page.locator('.sse-state')).toContainText('已结束')
    await expect(rows).toHaveCount(3)
    await expect(page.locator('.detail-view .body-preview').last()).toContainText('data: last')
  })
})
