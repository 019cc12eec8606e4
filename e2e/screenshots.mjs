// Takes the README's pictures of the console from real traffic: list, detail and replay views.
//   node e2e/screenshots.mjs   (writes docs/screenshots/*.png)
import { mkdirSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { expect } from './lib/expect.js'
import { liveTab } from './lib/consolePage.js'
import { openConsole } from './lib/browser.js'
import { startStack } from './lib/fixture.js'

const out = resolve(dirname(fileURLToPath(import.meta.url)), '../docs/screenshots')
mkdirSync(out, { recursive: true })

const traffic = [
  ['/api/items.json?page=1&sort=name', { headers: { Accept: 'application/json' } }],
  ['/img/photo.png'],
  ['/echo', { method: 'POST', body: '{"name":"alpha","tags":["x"]}', headers: { 'Content-Type': 'application/json' } }],
  ['/api/items.json?page=2&sort=name'],
  ['/status/404'],
  ['/echo', { method: 'PUT', body: 'id=2&name=beta', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } }],
  ['/status/500'],
  ['/api/items.json?page=3&sort=name'],
  ['/status/204'],
]

const stack = await startStack()
try {
  const page = await openConsole(stack.context, stack.harrowbay.origin)
  await page.setViewportSize({ width: 1200, height: 560 })
  const live = liveTab(page)
  for (const [path, init] of traffic) await stack.send(path, init)
  await expect(live.locator('.count')).toHaveText(`${traffic.length} 个请求`)
  await live.locator('tbody tr', { hasText: '/img/photo.png' }).locator('td').last().click()
  await page.screenshot({ path: join(out, 'list.png') })

  await live.locator('td.cell-url', { hasText: 'page=1' }).click()
  await page.getByRole('button', { name: '响应', exact: true }).click()
  await expect(page.locator('.body-preview .json-key').first()).toHaveText('"items"')
  await page.screenshot({ path: join(out, 'detail.png') })

  const [replay] = await Promise.all([stack.context.waitForEvent('page'), page.getByRole('button', { name: '⚡ 重发调试' }).click()])
  await replay.setViewportSize({ width: 1200, height: 720 })
  await expect(replay.locator('.url-input')).toHaveValue(/page=1/)
  await replay.locator('.request-line select').selectOption('POST')
  await replay.locator('.url-input').fill(stack.upstream.url('/echo'))
  await replay.locator('.debug-section').nth(2).locator('select').selectOption('application/json')
  await replay.locator('textarea.body-input').fill('{"name":"gamma","tags":["edited"]}')
  await replay.getByRole('button', { name: '发送', exact: true }).click()
  await expect(replay.locator('.meta-line span').first()).toHaveText('200 200 OK')
  await replay.locator('.scroll-area').evaluate((el) => el.scrollTo(0, 0))
  await replay.screenshot({ path: join(out, 'replay.png') })
  console.log('wrote', ['list', 'detail', 'replay'].map((n) => join(out, n + '.png')).join(', '))
} finally {
  await stack.close()
}
