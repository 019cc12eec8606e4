import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { expect } from '../lib/expect.js'
import { liveTab, openDetail } from '../lib/consolePage.js'
import { openConsole } from '../lib/browser.js'
import { startStack } from '../lib/fixture.js'

/* global location -- the functions these tests hand to evaluate run in the page */

/** The name/value pairs of a header or query table. */
async function tableRows(table) {
  return table.locator('tr').evaluateAll((rows) => rows.map((tr) => [tr.cells[0].textContent.trim(), tr.cells[1].textContent.trim()]))
}

describe('detail and replay views', () => {
  let stack
  let page
  let live

  before(async () => {
    stack = await startStack()
    page = await openConsole(stack.context, stack.harrowbay.origin)
    live = liveTab(page)
  })
  after(() => stack?.close())

  test('shows request headers, query parameters, response headers and a JSON tree', async () => {
    await stack.send('/api/items.json?page=2&tag=a%20b', { headers: { 'X-Client': 'e2e-suite' } })
    await openDetail(page, '/api/items.json')

    const detail = page.locator('.detail-view')
    await expect(detail.locator('.meta-line')).toContainText('200 OK')
    const [requestHeaders, query] = await Promise.all([0, 1].map((i) => tableRows(detail.locator('.detail-section .kv-table').nth(i))))
    assert.ok(
      requestHeaders.some(([n, v]) => n === 'X-Client' && v === 'e2e-suite'),
      JSON.stringify(requestHeaders),
    )
    assert.deepEqual(query, [
      ['page', '2'],
      ['tag', 'a b'],
    ])

    await detail.getByRole('button', { name: '响应', exact: true }).click()
    const responseHeaders = await tableRows(detail.locator('.detail-section .kv-table'))
    assert.ok(
      responseHeaders.some(([n, v]) => n === 'X-Trace-Id' && v === 'trace-42'),
      JSON.stringify(responseHeaders),
    )

    const tree = detail.locator('.body-preview')
    assert.deepEqual(await tree.locator('.json-key').allTextContents(), [
      '"items"',
      '"id"',
      '"name"',
      '"tags"',
      '"id"',
      '"name"',
      '"tags"',
      '"total"',
      '"ok"',
      '"next"',
    ])
    assert.deepEqual(await tree.locator('.json-string').allTextContents(), ['"alpha"', '"x"', '"y"', '"beta"'])
    assert.deepEqual(await tree.locator('.json-number').allTextContents(), ['1', '2', '2'])
    assert.deepEqual(await tree.locator('.json-boolean').allTextContents(), ['true'])
    assert.deepEqual(await tree.locator('.json-null').allTextContents(), ['null'])

    // Collapsing the "items" list leaves one summary and hides its members.
    await tree.locator('.json-toggle').nth(1).click()
    await expect(tree.locator('.json-branch').nth(1)).toHaveText('▶[2 items]')
    await expect(tree.locator('.json-string')).toHaveCount(0)

    await detail.getByRole('button', { name: '返回', exact: true }).click()
    await page.waitForURL(/\/$/)
  })

  test('shows a thumbnail of an image captured through the proxy', async () => {
    const res = await stack.send('/img/photo.png')
    assert.equal(res.headers['content-type'], 'image/png')
    await openDetail(page, '/img/photo.png')

    const img = page.locator('.detail-thumb img[alt="缩略图"]')
    const size = await img.evaluate(
      (el) =>
        new Promise((resolve) => {
          const done = () => resolve({ width: el.naturalWidth, height: el.naturalHeight })
          if (el.complete) done()
          else el.addEventListener('load', done)
        }),
    )
    // 320 x 160 scaled to at most 200 px wide.
    assert.deepEqual(size, { width: 200, height: 100 })
    assert.equal(await page.locator('.detail-thumb .thumb-status').count(), 0)
    await page.goBack()
  })

  test('hovering an image URL in the list pops up its thumbnail, which opens the detail view', async () => {
    const cell = live.locator('td.cell-url', { hasText: '/img/photo.png' })
    await cell.locator('.thumb-anchor').hover()
    const popup = page.locator('.thumb-popup')
    await expect(popup.locator('img.thumb-image')).toHaveCount(1)
    const width = await popup
      .locator('img.thumb-image')
      .evaluate(
        (img) =>
          new Promise((resolve) =>
            img.complete ? resolve(img.naturalWidth) : img.addEventListener('load', () => resolve(img.naturalWidth)),
          ),
      )
    assert.equal(width, 200)
    // The row sits near the top of the window: no room above, so the pop-up opens below it.
    const [cellBox, popupBox] = [await cell.boundingBox(), await popup.boundingBox()]
    assert.ok(popupBox.y >= cellBox.y + cellBox.height, JSON.stringify({ cellBox, popupBox }))
    await popup.click()
    await page.waitForURL(/\/detail\//)
    await expect(page.locator('.detail-view .url-line')).toContainText('/img/photo.png')
    await page.goBack()
  })

  test('the replay view sends an edited request and shows the answer; the replay is not captured', async () => {
    await stack.send('/status/404')
    await expect(live.locator('td.cell-url', { hasText: '/status/404' })).toHaveCount(1)
    const countBefore = await live.locator('.count').textContent()
    await openDetail(page, '/status/404')

    const [replay] = await Promise.all([stack.context.waitForEvent('page'), page.getByRole('button', { name: '⚡ 重发调试' }).click()])
    await replay.waitForURL(/\/debug\//)
    const urlInput = replay.locator('.url-input')
    await expect(urlInput).toHaveValue(stack.upstream.url('/status/404'))

    await replay.locator('.request-line select').selectOption('POST')
    await urlInput.fill(stack.upstream.url('/echo'))
    await replay.locator('.debug-section').nth(2).locator('select').selectOption('application/json')
    await replay.locator('textarea.body-input').fill('{"edited":true}')
    await replay.getByRole('button', { name: '发送', exact: true }).click()

    const result = replay.locator('.debug-section', { hasText: '响应头' })
    await expect(result.locator('.meta-line span').first()).toHaveText('200 200 OK')
    await expect(result.locator('.meta-line span').first()).toHaveClass(/status-2xx/)
    const echoed = result.locator('.body-preview')
    await expect(echoed).toContainText('"method": "POST"')
    await expect(echoed).toContainText('"contentType": "application/json"')
    await expect(echoed).toContainText('"body": "{\\"edited\\":true}"')
    await replay.close()

    await page.goBack()
    // Replays go straight to the target, so the capture list stays as it was.
    await new Promise((r) => setTimeout(r, 300))
    assert.equal(await live.locator('.count').textContent(), countBefore)
  })

  test('a detail view opened directly goes back to the list; a replay URL without scheme is named as such', async () => {
    const [record] = await page.evaluate(() => fetch('/api/summaries').then((r) => r.json()))
    const direct = await stack.context.newPage()
    await direct.goto(stack.harrowbay.origin + '/detail/' + record.id)
    await direct.getByRole('button', { name: '返回', exact: true }).click()
    await direct.waitForURL((url) => url.pathname === '/')
    await direct.goto(stack.harrowbay.origin + '/debug?url=example.com%2Fpath')
    await direct.getByRole('button', { name: '发送', exact: true }).click()
    await expect(direct.locator('.error-box')).toHaveText('URL 缺少协议，请以 http:// 或 https:// 开头')
    await direct.close()
  })

  test('JSON tree: search finds a value not drawn yet and draws it; collapse-all and expand-all', async () => {
    await stack.send('/json/345000')
    await openDetail(page, '/json/345000')
    await page.getByRole('button', { name: '响应', exact: true }).click()
    const tree = page.locator('.detail-view .body-preview.json-tree')
    await expect(tree.locator('.lazy-placeholder').first()).toHaveCount(1)
    const drawnBefore = await tree.locator('.json-child').count()
    const last = await page.evaluate(async () => {
      const id = location.pathname.split('/').pop()
      const record = await fetch('/api/requests/' + id).then((r) => r.json())
      return JSON.parse(record.response_body).items.at(-1).name
    })
    await page.getByLabel('在 JSON 中搜索').fill(last)
    await expect(page.locator('.json-match-count')).toHaveText('1/1')
    await expect(tree.locator('.json-current')).toHaveText(JSON.stringify(last))
    assert.ok(await tree.locator('.json-current').isVisible())
    assert.ok((await tree.locator('.json-child').count()) > drawnBefore)

    await page.getByRole('button', { name: '全部折叠' }).click()
    await expect(tree.locator('.json-child')).toHaveCount(0)
    await expect(tree).toHaveText('▶{2 keys}')
    await page.getByRole('button', { name: '全部展开' }).click()
    await expect(tree.locator('.json-key').first()).toHaveText('"items"')
    await page.goBack()
  })
})
