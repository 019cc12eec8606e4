import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { after, before, describe, test } from 'node:test'
import { expect } from '../lib/expect.js'
import { liveTab } from '../lib/consolePage.js'
import { openConsole } from '../lib/browser.js'
import { startStack } from '../lib/fixture.js'

// Headers that differ by nature between two clients: each writes its own framing and
// connection. The proxy asks upstream for gzip on its own (the record holds what the client sent).
const CLIENT_OWN = new Set(['host', 'connection', 'proxy-connection', 'content-length', 'keep-alive', 'accept-encoding'])

/** Header pairs in a stable order (the record keeps names sorted, values in order). */
function headerPairs(raw) {
  const pairs = []
  for (let i = 0; i < raw.length; i += 2) if (!CLIENT_OWN.has(raw[i].toLowerCase())) pairs.push([raw[i].toLowerCase(), raw[i + 1]])
  return pairs.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
}

describe('copy as', () => {
  let stack
  let page

  before(async () => {
    stack = await startStack()
    await stack.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.harrowbay.origin })
    page = await openConsole(stack.context, stack.harrowbay.origin)
  })
  after(() => stack?.close())

  async function copyAs(label) {
    await page.getByRole('button', { name: '复制为' }).click()
    await page.getByRole('menuitem', { name: label }).click()
    await expect(page.locator('.flash-notice')).toHaveText('已复制')
    return page.evaluate(() => navigator.clipboard.readText())
  }

  test('the copied cURL command makes the upstream receive what it received through the proxy', async () => {
    const body = Buffer.from('bin\u0001\u0002\u001b[0m \'quote\' "dq" \\ $HOME `x` 中文\r\nend', 'utf8')
    await stack.send('/inspect?q=a%20b&list=[1]', {
      method: 'PUT',
      headers: {
        'Content-Type': 'application/octet-stream',
        'X-Quote': `it's "quoted" $HOME \`cmd\``,
        'X-Multi': ['one', 'two'],
        'User-Agent': 'e2e-agent/1',
        Accept: 'text/plain',
      },
      body,
    })
    assert.equal(stack.upstream.inspected.length, 1)
    await liveTab(page).locator('td.cell-url', { hasText: '/inspect' }).click()
    await page.waitForURL(/\/detail\//)

    const command = await copyAs('cURL')
    assert.match(command, /^curl /)
    assert.match(command, /--data-binary \$'/)
    // Asynchronously: the upstream answering it runs in this process. Straight to it, no proxy.
    await promisify(execFile)('bash', ['-c', command + " --noproxy '*' --silent --show-error --output /dev/null"], { timeout: 10000 })

    const [viaProxy, viaCurl] = stack.upstream.inspected
    assert.equal(viaCurl.method, viaProxy.method)
    assert.equal(viaCurl.url, viaProxy.url)
    assert.deepEqual(viaCurl.body, viaProxy.body)
    assert.deepEqual(headerPairs(viaCurl.headers), headerPairs(viaProxy.headers))
  })

  test('fetch and raw HTTP texts of the same record', async () => {
    const fetchText = await copyAs('fetch')
    assert.match(fetchText, /^fetch\("http:\/\/127\.0\.0\.1:\d+\/inspect\?q=a%20b&list=\[1\]", \{/)
    assert.match(fetchText, /"method": "PUT"/)
    const raw = await copyAs('原始请求 (HTTP)')
    assert.match(raw, /^PUT \/inspect\?q=a%20b&list=\[1\] HTTP\/1\.1\r\nHost: 127\.0\.0\.1:\d+\r\n/)
    assert.ok(raw.includes('\r\nX-Multi: one\r\nX-Multi: two\r\n'), raw)
    const response = await copyAs('原始响应 (HTTP)')
    assert.match(response, /^HTTP\/1\.1 200 OK\r\n[\s\S]*\r\n\r\ninspected$/)
  })
})
