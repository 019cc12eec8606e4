// One binary, one upstream and one browser for a test file; closed together.
import { launchBrowser } from './browser.js'
import { startHarrowbay } from './harrowbay.js'
import { viaProxy } from './proxyClient.js'
import { startUpstream } from './upstream.js'

export async function startStack(options = {}) {
  const [harrowbay, upstream, browser] = await Promise.all([startHarrowbay(options), startUpstream(), launchBrowser()])
  return {
    harrowbay,
    upstream,
    browser,
    context: browser.context,
    /** Sends one request to an upstream path through the proxy. */
    send: (path, init) => viaProxy(harrowbay.port, upstream.url(path), init),
    async close() {
      await Promise.allSettled([browser.close(), harrowbay.stop(), upstream.close()])
    },
  }
}
