import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { expect } from '../lib/expect.js'
import { liveTab, shownUrls } from '../lib/consolePage.js'
import { openConsole } from '../lib/browser.js'
import { startStack } from '../lib/fixture.js'

/* global getComputedStyle -- the functions these tests hand to evaluate run in the page */

describe('live list', () => {
  let stack
  let page
  let live

  before(async () => {
    stack = await startStack()
    page = await openConsole(stack.context, stack.harrowbay.origin)
    live = liveTab(page)
  })
  after(() => stack?.close())

  test('a request sent through the proxy appears live, without reloading', async () => {
    await expect(live.locator('.empty-row')).toHaveText('等待请求中...')
    const res = await stack.send('/api/items.json?page=2')
    assert.equal(res.status, 200)
    const row = live.locator('tbody tr', { hasText: '/api/items.json?page=2' })
    await expect(row.locator('td.cell-method')).toHaveText('GET')
    await expect(row.locator('td').nth(4)).toHaveText('200')
    await expect(live.locator('.count')).toHaveText('1 个请求')
  })

  test('a click on a row highlights it, also under the pointer, and remembers it for the tab', async () => {
    const row = live.locator('tbody tr', { hasText: '/api/items.json?page=2' })
    await row.locator('td').last().click()
    await expect(row).toHaveClass(/selected/)
    const seen = await row.evaluate((tr) => ({
      background: getComputedStyle(tr).backgroundColor,
      saved: sessionStorage.getItem('harrowbay_selected_id'),
    }))
    const [record] = await page.evaluate(() => fetch('/api/requests').then((r) => r.json()))
    assert.deepEqual(seen, { background: 'rgb(45, 74, 45)', saved: record.id })
  })

  describe('filters', () => {
    const paths = ['/img/photo.png', '/status/404', '/status/500', '/status/204']
    before(async () => {
      for (const path of paths) await stack.send(path)
      await stack.send('/echo', { method: 'POST', body: '{"a":1}', headers: { 'Content-Type': 'application/json' } })
      await expect(live.locator('.count')).toHaveText('6 个请求')
    })

    const cases = [
      { name: 'search as expression', search: 'status/(404|500)', expect: ['/status/404', '/status/500'] },
      { name: 'search ignores case', search: 'PHOTO', expect: ['/img/photo.png'] },
      { name: 'invalid expression falls back to substring', search: '[', expect: [] },
      { name: 'method', methods: ['POST'], expect: ['/echo'] },
      { name: 'status class', status: '5xx', expect: ['/status/500'] },
      { name: 'two status tests combine with search', search: 'status', status: '2xx', expect: ['/status/204'] },
      { name: 'preset for images', preset: '图片文件', expect: ['/img/photo.png'] },
      {
        name: 'preset hiding images',
        preset: '隐藏图片',
        expect: ['/api/items.json?page=2', '/status/404', '/status/500', '/status/204', '/echo'],
      },
      { name: 'the written search leaves bodies alone', search: 'alpha', expect: [] },
      { name: 'search in a response body', search: 'alpha', deep: true, expect: ['/api/items.json?page=2'] },
      { name: 'search in a response header', search: 'TRACE-42', deep: true, expect: ['/api/items.json?page=2'] },
      { name: 'search in a request body', search: '"a":1', deep: true, expect: ['/echo'] },
      { name: 'the URL still counts with the switch on', search: 'status/5', deep: true, expect: ['/status/500'] },
      { name: 'content type', type: 'JSON', expect: ['/api/items.json?page=2', '/echo'] },
      { name: 'host', host: 'no-such-host', expect: [] },
    ]
    for (const c of cases) {
      test(c.name, async () => {
        const bar = live.locator('.filter-bar')
        if (c.search !== undefined) await bar.locator('.search-input').fill(c.search)
        if (c.preset) await bar.locator('select').nth(0).selectOption({ label: c.preset })
        for (const method of c.methods ?? []) {
          await bar.getByRole('button', { name: '请求方式' }).click()
          await bar.locator('.method-option', { hasText: method }).locator('input').check()
        }
        if (c.status) await bar.locator('select').nth(1).selectOption({ label: c.status })
        if (c.deep) await bar.getByLabel('头和正文').check()
        if (c.type) await bar.getByLabel('内容类型').selectOption({ label: c.type })
        if (c.host) await bar.getByLabel('按 Host 过滤').fill(c.host)

        await expect(bar.locator('.match-count')).toHaveText(`匹配 ${c.expect.length} 条`)
        const urls = await shownUrls(live)
        assert.deepEqual(
          urls.map((u) => new URL(u).pathname + new URL(u).search),
          c.expect,
        )
        if (!c.expect.length) await expect(live.locator('.empty-row')).toHaveText('无匹配记录')

        await bar.getByRole('button', { name: '重置' }).click()
        await expect(bar.locator('.match-count')).toHaveClass(/hidden/)
      })
    }

    test('reload keeps the filters and fetches the rows anew', async () => {
      const bar = live.locator('.filter-bar')
      await bar.locator('.search-input').fill('status')
      await bar.locator('select').nth(1).selectOption({ label: '4xx' })
      await expect(bar.locator('.match-count')).toHaveText('匹配 1 条')

      await page.reload()
      await expect(bar.locator('.search-input')).toHaveValue('status')
      await expect(bar.locator('select').nth(1)).toHaveValue('4')
      await expect(bar.locator('.match-count')).toHaveText('匹配 1 条')
      await expect(live.locator('.count')).toHaveText('6 个请求')
      await bar.getByRole('button', { name: '重置' }).click()
    })
  })

  test('columns: host, type and sizes shown; a heading sorts, twice reverses, thrice restores arrival order', async () => {
    const statuses = () => live.locator('tbody tr:not(.spacer)').evaluateAll((trs) => trs.map((tr) => tr.cells[4].textContent.trim()))
    const items = live.locator('tbody tr', { hasText: '/api/items.json' })
    const cells = await items.locator('td').evaluateAll((tds) => tds.slice(5, 9).map((td) => td.textContent.trim()))
    assert.deepEqual(cells, ['127.0.0.1:' + stack.upstream.port, 'application/json', '0 B', '117 B'])
    const heading = live.getByRole('button', { name: '状态' })
    const arrival = await statuses()
    await heading.click()
    await expect(live.locator('th[aria-sort="ascending"]')).toHaveCount(1)
    assert.deepEqual(await statuses(), [...arrival].sort())
    await heading.click()
    assert.deepEqual(await statuses(), [...arrival].sort().reverse())
    await heading.click()
    await expect(live.locator('th[aria-sort="none"]')).toHaveCount(9)
    assert.deepEqual(await statuses(), arrival)
  })

  test('the clear button empties the list and the store', async () => {
    const reconnected = page.waitForEvent('console', { predicate: (m) => m.text() === 'SSE connected' })
    await live.getByRole('button', { name: '清空', exact: true }).click()
    await expect(live.locator('.empty-row')).toHaveText('等待请求中...')
    await expect(live.locator('.count')).toHaveText('0 个请求')
    const stored = await page.evaluate(() => fetch('/api/requests').then((r) => r.json()))
    assert.deepEqual(stored, [])

    // The stream is reopened after clearing, so new traffic still arrives.
    await reconnected
    await stack.send('/status/204')
    await expect(live.locator('.count')).toHaveText('1 个请求')
  })
})
