import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { expect } from '../lib/expect.js'
import { importEntries, openDetail } from '../lib/consolePage.js'
import { openConsole } from '../lib/browser.js'
import { startStack } from '../lib/fixture.js'

// One gRPC message: field 1 "hello", field 2 a nested message holding field 1 = 1.
const REQUEST = Buffer.from([0, 0, 0, 0, 11, 0x0a, 0x05, ...Buffer.from('hello'), 0x12, 0x02, 0x08, 0x01])

/** Text of each field the gRPC view draws (a nested message's with its fields), whitespace squeezed. */
const fieldLines = (view) => view.locator('.pb-field').evaluateAll((all) => all.map((el) => el.innerText.replace(/\s+/g, ' ').trim()))

describe('gRPC bodies in the detail view', () => {
  let stack
  let page

  before(async () => {
    stack = await startStack()
    page = await openConsole(stack.context, stack.harrowbay.origin)
  })
  after(() => stack?.close())

  test('messages are split and decoded both ways, with the status from the trailers', async () => {
    const answer = await stack.send('/grpc/items.Items/Get', {
      method: 'POST',
      headers: { 'Content-Type': 'application/grpc', TE: 'trailers' },
      body: REQUEST,
    })
    assert.equal(answer.status, 200)
    await openDetail(page, '/grpc/items.Items/Get')
    const detail = page.locator('.detail-view')

    const request = detail.locator('.grpc-body')
    await expect(request.locator('.grpc-summary')).toHaveText('gRPC · 1 条消息')
    await expect(request.locator('.grpc-message-head')).toHaveText('▼ 消息 #1 · 11 字节 · 未压缩')
    assert.deepEqual(await fieldLines(request), [
      '1 length-delimited "hello"',
      '2 length-delimited 嵌套消息（2 字节） 1 varint 1 zigzag -1',
      '1 varint 1 zigzag -1',
    ])

    await detail.getByRole('button', { name: '响应', exact: true }).click()
    await expect(detail.locator('.grpc-status .kv-value')).toHaveCount(2)
    const status = await detail.locator('.grpc-status .kv-value').allTextContents()
    assert.deepEqual(
      status.map((t) => t.trim()),
      ['5 NOT_FOUND', 'item 不 found'],
    )
    const response = detail.locator('.grpc-body')
    await expect(response.locator('.grpc-summary')).toHaveText('gRPC · 2 条消息')
    // 150 is not UTF-8 on the wire: read from the kept bytes, not from the record's text.
    await expect(response.locator('.pb-field').first()).toContainText('150')
    assert.deepEqual(
      await response
        .locator('.grpc-message-head')
        .allTextContents()
        .then((t) => t.map((s) => s.trim())),
      ['▼ 消息 #1 · 8 字节 · 未压缩', '▼ 消息 #2 · 2 字节 · 已压缩'],
    )
    await expect(response.locator('.grpc-message').nth(1)).toContainText('已压缩，未解码')
    await expect(response.locator('.pb-error')).toHaveCount(0)

    await response.locator('.grpc-message-head').first().click()
    await expect(response.locator('.pb-field')).toHaveCount(0)
    await page.goBack()
  })

  test('an imported HTTP/2 exchange shows its protocol and a cut body up to where it stops', async () => {
    const tab = await importEntries(page, 'h2.har', [
      {
        startedDateTime: '2024-05-06T07:08:09.123Z',
        time: 5,
        request: {
          method: 'POST',
          url: 'https://h2.test/svc.S/M',
          httpVersion: 'HTTP/2.0',
          headers: [],
          postData: { mimeType: 'application/grpc', text: '' },
        },
        response: {
          status: 200,
          statusText: 'OK',
          httpVersion: 'HTTP/2.0',
          headers: [{ name: 'grpc-status', value: '0' }],
          // One whole message, then one cut inside its payload by the capture's marker.
          content: {
            mimeType: 'application/grpc+proto',
            text: '\u0000\u0000\u0000\u0000\u0002\u0008\u0007\u0000\u0000\u0000\u0000\u0009\u0008\n... [truncated]',
          },
        },
      },
    ])
    await tab.locator('tbody tr', { hasText: 'svc.S/M' }).locator('td.cell-url').click()
    const dialog = page.locator('.modal-panel')
    await expect(dialog.locator('.meta-line')).toContainText('| 协议: HTTP/2.0')
    await dialog.getByRole('button', { name: '响应', exact: true }).click()
    await expect(dialog.locator('.grpc-status .kv-value')).toHaveText('0 OK')
    const body = dialog.locator('.grpc-body')
    await expect(body.locator('.grpc-summary')).toHaveText('gRPC · 1 条消息')
    assert.deepEqual(await fieldLines(body), ['1 varint 7 zigzag -4'])
    await expect(body.locator('.grpc-stop')).toHaveText('正文已截断：偏移 7 起的消息未完整记录')
  })
})
