// Locators and waits for the console's list view, shared by the test files.
/* global document, window -- the functions this file hands to evaluate run in the page */
import { expect } from './expect.js'

export function liveTab(page) {
  return page.locator('.tab-panel').nth(0)
}

/** Opens the detail view of the live row whose URL holds `urlPart`. */
export async function openDetail(page, urlPart) {
  await liveTab(page).locator('td.cell-url', { hasText: urlPart }).click()
  await page.waitForURL(/\/detail\//)
  await expect(page.locator('.detail-view .url-line')).toContainText(urlPart)
}

export function importTab(page) {
  return page.locator('.tab-panel').nth(1)
}

/** Opens the import tab and imports a HAR file of `entries` under `fileName`; gives the tab. */
export async function importEntries(page, fileName, entries) {
  await page.getByRole('button', { name: 'HAR 导入调试' }).click()
  const tab = importTab(page)
  const har = { log: { version: '1.2', creator: { name: 'other', version: '1' }, entries } }
  await tab
    .locator('input[type=file]')
    .setInputFiles({ name: fileName, mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(har)) })
  return tab
}

/** URL texts of the rows the live table draws, in order. */
export async function shownUrls(panel) {
  return panel
    .locator('tbody tr:not(.spacer) td.cell-url')
    .allTextContents()
    .then((all) => all.map((t) => t.trim()))
}

/** Globals and elements that captured markup would create if the page ever ran or rendered it. */
export function markupTraces(page) {
  return page.evaluate(() => ({
    scriptRan: window.__capturedScriptRan ?? null,
    imgRan: window.__capturedImgRan ?? null,
    headerRan: window.__headerMarkupRan ?? null,
    injectedElements: document.querySelectorAll('#header-bold, img[src="x"]').length,
  }))
}

export const NO_TRACES = { scriptRan: null, imgRan: null, headerRan: null, injectedElements: 0 }
