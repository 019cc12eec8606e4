import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { expect } from '../lib/expect.js'
import { NO_TRACES, importEntries, liveTab, markupTraces } from '../lib/consolePage.js'
import { openConsole } from '../lib/browser.js'
import { startStack } from '../lib/fixture.js'
import { HOSTILE_HEADER, HOSTILE_HTML } from '../lib/upstream.js'

/* global window -- the functions these tests hand to evaluate run in the page */

// Captured traffic is data: whatever markup it holds must show as text and never run as the console.
describe('captured content never runs as the console', () => {
  let stack
  let page
  let live
  let recordId

  before(async () => {
    stack = await startStack()
    page = await openConsole(stack.context, stack.harrowbay.origin)
    live = liveTab(page)
    await stack.send('/page.html', { headers: { 'X-Sent': HOSTILE_HEADER } })
    await expect(live.locator('td.cell-url', { hasText: '/page.html' })).toHaveCount(1)
    recordId = (await page.evaluate(() => fetch('/api/requests').then((r) => r.json())))[0].id
  })
  after(() => stack?.close())

  test('the list and the detail view show the markup as text', async () => {
    await live.locator('td.cell-url', { hasText: '/page.html' }).click()
    const detail = page.locator('.detail-view')
    await expect(detail.locator('.kv-value', { hasText: 'header-bold' })).toHaveText(HOSTILE_HEADER)

    await detail.getByRole('button', { name: '响应', exact: true }).click()
    await expect(detail.locator('.kv-value', { hasText: 'header-bold' })).toHaveText(HOSTILE_HEADER)
    // Formatted and highlighted, the markup is still text; as received, it is the exact text.
    await expect(detail.locator('.code-view')).toContainText('<img src=x onerror="window.__capturedImgRan = true">')
    assert.deepEqual(await markupTraces(page), NO_TRACES)
    await detail.getByRole('button', { name: '原文' }).click()
    await expect(detail.locator('.body-preview')).toHaveText(HOSTILE_HTML)
    assert.deepEqual(await markupTraces(page), NO_TRACES)
    await page.goBack()
  })

  test('the raw and thumbnail endpoints show the page in a sandbox: no scripts, not the console origin', async () => {
    for (const kind of ['raw', 'thumbnail']) {
      const tab = await stack.context.newPage()
      const res = await tab.goto(`${stack.harrowbay.origin}/api/requests/${recordId}/${kind}`)
      assert.equal(res.headers()['content-security-policy'], 'sandbox', kind)
      const seen = await tab.evaluate(() => ({
        scriptRan: window.__capturedScriptRan ?? null,
        imgRan: window.__capturedImgRan ?? null,
        origin: window.origin,
      }))
      assert.deepEqual(seen, { scriptRan: null, imgRan: null, origin: 'null' }, kind)
      await tab.close()
    }
  })

  test('the replay view shows the answer as text', async () => {
    const replay = await stack.context.newPage()
    await replay.goto(`${stack.harrowbay.origin}/debug/${recordId}`)
    await expect(replay.locator('.url-input')).toHaveValue(stack.upstream.url('/page.html'))
    await replay.getByRole('button', { name: '发送', exact: true }).click()
    const result = replay.locator('.debug-section', { hasText: '响应头' })
    await expect(result.locator('.code-view .hljs-tag').first()).toHaveCount(1)
    assert.deepEqual(await markupTraces(replay), NO_TRACES)
    await result.getByRole('button', { name: '原文' }).click()
    await expect(result.locator('.body-preview')).toHaveText(HOSTILE_HTML)
    await expect(result.locator('.kv-value', { hasText: 'header-bold' })).toHaveText(HOSTILE_HEADER)
    assert.deepEqual(await markupTraces(replay), NO_TRACES)
    await replay.close()
  })

  test('an imported HAR file with markup in URL, headers and bodies stays text', async () => {
    const tab = await importEntries(page, '<img src=x onerror="window.__capturedImgRan=true">.har', [
      {
        startedDateTime: '2024-05-06T07:08:09.123Z',
        time: 5,
        request: {
          method: 'POST',
          url: 'https://x.test/<img src=x onerror="window.__capturedImgRan=true">',
          headers: [{ name: 'X-Sent', value: HOSTILE_HEADER }],
          postData: { mimeType: 'text/html', text: HOSTILE_HTML },
        },
        response: {
          status: 200,
          statusText: 'OK',
          headers: [{ name: 'X-Note', value: HOSTILE_HEADER }],
          content: { mimeType: 'application/json', text: JSON.stringify({ '<b id="header-bold">k</b>': HOSTILE_HTML }) },
        },
      },
    ])
    await expect(tab.locator('.count')).toHaveText('共 1 条')
    await tab.locator('tbody td.cell-url').first().click()
    const dialog = page.locator('.modal-panel')
    await expect(dialog.locator('.kv-value')).toHaveText(HOSTILE_HEADER)
    await expect(dialog.locator('.body-preview')).toHaveText(HOSTILE_HTML)
    await dialog.getByRole('button', { name: '响应', exact: true }).click()
    await expect(dialog.locator('.body-preview .json-key')).toHaveText('"<b id=\\"header-bold\\">k</b>"')
    assert.deepEqual(await markupTraces(page), NO_TRACES)
  })
})
