import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { after, before, describe, test } from 'node:test'
import { expect } from '../lib/expect.js'
import { importEntries, liveTab } from '../lib/consolePage.js'
import { openConsole } from '../lib/browser.js'
import { startStack } from '../lib/fixture.js'

/* global document, window -- the functions these tests hand to evaluate run in the page */

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

/** axe-core's critical and serious findings on the page as it stands, as "rule: targets" lines. */
async function seriousFindings(page) {
  // Evaluated through the debugging protocol, so the page's own script policy does not apply.
  await page.evaluate(AXE_SOURCE)
  const violations = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }).then((r) => r.violations))
  return violations
    .filter((v) => v.impact === 'critical' || v.impact === 'serious')
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)
}

const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement
    return { tag: el.tagName.toLowerCase(), cls: el.className, inDialog: Boolean(el.closest('[role="dialog"]')) }
  })

describe('keyboard and accessibility', () => {
  let stack
  let page
  let live

  before(async () => {
    stack = await startStack()
    page = await openConsole(stack.context, stack.harrowbay.origin)
    live = liveTab(page)
    for (const path of ['/api/items.json', '/status/404', '/img/photo.png']) await stack.send(path)
    await expect(live.locator('.count')).toHaveText('3 个请求')
  })
  after(() => stack?.close())

  test('list and detail by keyboard alone: / searches, arrows select, Enter opens, Esc comes back', async () => {
    await page.keyboard.press('/')
    assert.equal((await focused(page)).cls, 'search-input')
    await page.keyboard.type('status')
    await expect(live.locator('.match-count')).toHaveText('匹配 1 条')
    await page.keyboard.press('Control+A')
    await page.keyboard.press('Backspace')
    await page.evaluate(() => document.activeElement.blur())

    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowDown')
    await expect(live.locator('tr.selected td.cell-url')).toContainText('/status/404')
    await page.keyboard.press('ArrowUp')
    await expect(live.locator('tr.selected td.cell-url')).toContainText('/api/items.json')
    await page.keyboard.press('Enter')
    await page.waitForURL(/\/detail\//)
    await expect(page.locator('.detail-view .url-line')).toContainText('/api/items.json')
    assert.deepEqual(await seriousFindings(page), [])
    await page.keyboard.press('Escape')
    await page.waitForURL((url) => url.pathname === '/')
    await expect(live.locator('tr.selected td.cell-url')).toContainText('/api/items.json')
    assert.deepEqual(await seriousFindings(page), [])
  })

  test('row targets take Tab and Enter: the method copies, the URL opens', async () => {
    await stack.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.harrowbay.origin })
    await live.locator('td.cell-method .cell-action').first().focus()
    await page.keyboard.press('Enter')
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), stack.upstream.url('/api/items.json'))
    await page.keyboard.press('Tab')
    await page.keyboard.press('Enter')
    await page.waitForURL(/\/detail\//)
    await page.goBack()
  })

  test('the imported-record dialog is named, takes the focus, keeps it and gives it back', async () => {
    const tab = await importEntries(page, 'k.har', [
      { request: { method: 'GET', url: 'https://x.test/a?b=1', headers: [{ name: 'A', value: '1' }] }, response: { status: 200 } },
    ])
    const urlTarget = tab.locator('td.cell-url .cell-action').first()
    await urlTarget.focus()
    await page.keyboard.press('Enter')
    const dialog = page.getByRole('dialog', { name: '导入记录详情' })
    await dialog.waitFor()
    assert.equal((await focused(page)).inDialog, true)
    for (let i = 0; i < 15; i++) {
      await page.keyboard.press('Tab')
      assert.equal((await focused(page)).inDialog, true, `Tab ${i + 1} left the dialog`)
    }
    await page.keyboard.press('Shift+Tab')
    assert.equal((await focused(page)).inDialog, true)
    assert.deepEqual(await seriousFindings(page), [])
    await page.keyboard.press('Escape')
    await expect(page.locator('[role="dialog"]')).toHaveCount(0)
    assert.equal(await urlTarget.evaluate((el) => el === document.activeElement), true)
  })

  test('replay view has no serious findings', async () => {
    const replay = await stack.context.newPage()
    await replay.goto(stack.harrowbay.origin + '/debug?url=' + encodeURIComponent(stack.upstream.url('/echo')))
    await replay.locator('.debug-topbar').waitFor()
    assert.deepEqual(await seriousFindings(replay), [])
    await replay.close()
  })
})
