// One binary, one upstream and one browser for a test file; closed together. `options.browser`
// goes to launchBrowser, the rest to startHarrowbay.
import { launchBrowser } from './browser.js'
import { startHarrowbay } from './harrowbay.js'
import { viaProxy } from './proxyClient.js'
import { startUpstream } from './upstream.js'

export async function startStack(options = {}) {
  const started = await Promise.allSettled([startHarrowbay(options), startUpstream(), launchBrowser(options.browser)])
  const failed = started.find((s) => s.status === 'rejected')
  if (failed) {
    // Whatever did start must end, or its process keeps the test runner waiting.
    await Promise.allSettled(started.filter((s) => s.status === 'fulfilled').map((s) => s.value.close()))
    throw failed.reason
  }
  const [harrowbay, upstream, browser] = started.map((s) => s.value)
  return {
    harrowbay,
    upstream,
    browser,
    context: browser.context,
    /** Sends one request to an upstream path through the proxy. */
    send: (path, init) => viaProxy(harrowbay.port, upstream.url(path), init),
    async close() {
      await Promise.allSettled([browser.close(), harrowbay.close(), upstream.close()])
    },
  }
}
