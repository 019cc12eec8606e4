// Debian's Chromium driven by playwright-core, one fresh profile per launch.
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium'
const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
]

export function chromiumPresent() {
  return existsSync(CHROMIUM)
}

/** `args` adds Chromium switches, such as --host-resolver-rules. */
export async function launchBrowser({ viewport = { width: 1280, height: 800 }, args = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'harrowbay-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...ARGS, ...args],
    viewport,
    acceptDownloads: true,
    locale: 'zh-CN',
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

/** Opens the console and waits until its event stream is connected, so later traffic arrives live. */
export async function openConsole(context, origin, path = '/') {
  const page = await context.newPage()
  const connected = page.waitForEvent('console', { predicate: (m) => m.text() === 'SSE connected', timeout: 15000 })
  await page.goto(origin + path)
  await connected
  return page
}
