import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { after, before, describe, test } from 'node:test'
import validate from 'har-validator'
import { expect } from '../lib/expect.js'
import { importTab, liveTab, shownUrls } from '../lib/consolePage.js'
import { openConsole } from '../lib/browser.js'
import { startStack } from '../lib/fixture.js'

/* global indexedDB -- the functions these tests hand to evaluate run in the page */

describe('HAR export and import', () => {
  let stack
  let page
  let live
  const saved = {}
  const asUpload = ({ name, text }) => ({ name, mimeType: 'application/json', buffer: Buffer.from(text) })

  before(async () => {
    stack = await startStack()
    page = await openConsole(stack.context, stack.harrowbay.origin)
    live = liveTab(page)
    await stack.send('/api/items.json?page=1&sort=name')
    await stack.send('/echo', { method: 'POST', body: '{"x":1}', headers: { 'Content-Type': 'application/json' } })
    await stack.send('/img/photo.png')
    await stack.send('/status/404')
    await expect(live.locator('.count')).toHaveText('4 个请求')
  })
  after(() => stack?.close())

  async function download(buttonName) {
    const [file] = await Promise.all([page.waitForEvent('download'), live.getByRole('button', { name: buttonName }).click()])
    const path = await file.path()
    const text = await readFile(path, 'utf8')
    return { name: file.suggestedFilename(), text, har: JSON.parse(text) }
  }

  test('"导出当前 HAR" downloads the shown rows as a valid HAR 1.2 document', async () => {
    await live.locator('.filter-bar .search-input').fill('items|echo')
    await expect(live.locator('.match-count')).toHaveText('匹配 2 条')
    saved.filtered = await download('导出当前 HAR')
    await live.getByRole('button', { name: '重置' }).click()

    const { name, har } = saved.filtered
    assert.equal(name, 'capture-filtered.har')
    await assert.doesNotReject(validate.har(har))
    const [items, echo] = har.log.entries
    assert.equal(har.log.entries.length, 2)
    assert.equal(items.request.url, stack.upstream.url('/api/items.json?page=1&sort=name'))
    assert.deepEqual(items.request.queryString, [
      { name: 'page', value: '1' },
      { name: 'sort', value: 'name' },
    ])
    assert.equal(items.response.content.mimeType, 'application/json')
    assert.deepEqual(echo.request.postData, { mimeType: 'application/json', text: '{"x":1}' })
  })

  test('"导出选中" downloads the ticked rows in list order, shown or not', async () => {
    const rows = live.locator('tbody tr:not(.spacer)')
    await rows.filter({ hasText: '/status/404' }).locator('td.cell-check').click()
    await rows.filter({ hasText: '/img/photo.png' }).locator('td.cell-index').click()
    // A filter that hides one of them does not drop it from the export.
    await live.locator('.filter-bar .search-input').fill('status')
    saved.selected = await download('导出选中 (2)')
    await live.getByRole('button', { name: '重置' }).click()

    const { name, har } = saved.selected
    assert.equal(name, 'capture-selected.har')
    await assert.doesNotReject(validate.har(har))
    assert.deepEqual(
      har.log.entries.map((e) => new URL(e.request.url).pathname),
      ['/img/photo.png', '/status/404'],
    )
    assert.equal(har.log.entries[1].response.status, 404)
  })

  test("the server's own download is valid HAR 1.2 too and holds every capture", async () => {
    const res = await fetch(stack.harrowbay.origin + '/api/export/har')
    assert.equal(res.headers.get('content-disposition'), 'attachment; filename=capture.har')
    const har = await res.json()
    await assert.doesNotReject(validate.har(har))
    assert.equal(har.log.entries.length, 4)
  })

  test('importing an exported file lists its entries in the second tab, and a reload keeps them', async () => {
    assert.ok(saved.filtered && saved.selected, 'runs after the exports')
    await page.getByRole('button', { name: 'HAR 导入调试' }).click()
    const tab = importTab(page)
    await expect(tab.locator('.import-empty')).toContainText('暂无导入记录')

    const input = tab.locator('input[type=file]')
    await input.setInputFiles(asUpload(saved.filtered))
    await expect(page.locator('.toast')).toContainText('已导入 2 条记录')
    await input.setInputFiles(asUpload(saved.selected))
    await expect(page.locator('.toast')).toContainText('已导入 2 条记录')

    const expected = [
      ['📄 capture-filtered.har'],
      ['1', 'GET', stack.upstream.url('/api/items.json?page=1&sort=name'), 'capture-filtered.har', '200'],
      ['2', 'POST', stack.upstream.url('/echo'), 'capture-filtered.har', '200'],
      ['📄 capture-selected.har'],
      ['3', 'GET', stack.upstream.url('/img/photo.png'), 'capture-selected.har', '200'],
      ['4', 'GET', stack.upstream.url('/status/404'), 'capture-selected.har', '404'],
    ]
    const table = () =>
      tab
        .locator('tbody tr:not(.spacer)')
        .evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(0, 5).map((td) => td.textContent.trim())))
    assert.deepEqual(await table(), expected)
    await expect(tab.locator('.count')).toHaveText('共 4 条')

    // The dialog shows the imported record without asking the server.
    await tab.locator('tbody tr', { hasText: '/echo' }).locator('td.cell-url').click()
    const dialog = page.locator('.modal-panel')
    await expect(dialog.locator('.url-line')).toHaveText(stack.upstream.url('/echo'))
    // The phases went out in the export and came back in with the import.
    await expect(dialog.getByRole('region', { name: '耗时分布' }).locator('.timing-item[data-phase="wait"] dd')).toHaveText(
      /^\d+(\.\d+)?ms$/,
    )
    await expect(dialog.locator('.body-preview')).toContainText('"x": 1')
    await page.keyboard.press('Escape')
    await expect(dialog).toHaveCount(0)

    await tab.locator('.filter-bar .search-input').fill('status')
    await page.reload()
    await page.getByRole('button', { name: 'HAR 导入调试' }).click()
    await expect(tab.locator('.count')).toHaveText('共 4 条')
    assert.deepEqual(await table(), expected)
    await expect(tab.locator('.filter-bar .search-input')).toHaveValue('')
    assert.equal((await shownUrls(live)).length, 4, 'the live rows are fetched anew')
  })

  test('imports too large for session storage survive a reload, kept in IndexedDB; clearing removes them', async () => {
    const tab = importTab(page)
    await tab.getByRole('button', { name: '清空导入' }).click()
    const big = {
      log: {
        entries: [
          { request: { method: 'GET', url: 'https://big.test/x' }, response: { status: 200, content: { text: 'x'.repeat(6_000_000) } } },
        ],
      },
    }
    await tab.locator('input[type=file]').setInputFiles(asUpload({ name: 'big.har', text: JSON.stringify(big) }))
    await expect(tab.locator('.count')).toHaveText('共 1 条')
    // Not in session storage, but committed to IndexedDB under the key this tab keeps.
    await page.waitForFunction(async () => {
      const key = sessionStorage.getItem('harrowbay_har_records_db')
      if (!key || sessionStorage.getItem('harrowbay_har_records') !== null) return false
      const db = await new Promise((resolve) => (indexedDB.open('harrowbay').onsuccess = (e) => resolve(e.target.result)))
      const entry = await new Promise(
        (resolve) => (db.transaction('har_records').objectStore('har_records').get(key).onsuccess = (e) => resolve(e.target.result)),
      )
      db.close()
      return entry?.records?.length === 1
    })
    await page.reload()
    await page.getByRole('button', { name: 'HAR 导入调试' }).click()
    await expect(tab.locator('.count')).toHaveText('共 1 条')
    await tab.getByRole('button', { name: '清空导入' }).click()
    await page.reload()
    await page.getByRole('button', { name: 'HAR 导入调试' }).click()
    await expect(tab.locator('.count')).toHaveText('共 0 条')
  })
})
