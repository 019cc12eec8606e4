// Browser benchmark of the console's live list: real traffic through the proxy, N records
// arriving over the event stream, then a scroll through the whole table.
// Prints: time until the table has drawn the last record, frame times (requestAnimationFrame
// deltas) during the intake and while scrolling. Needs Chromium and `npm ci` in e2e/.
//
//   node bench/console-burst.mjs [--records 5000] [--concurrency 8]
import http from 'node:http'
import { parseArgs } from 'node:util'
import { openConsole } from '../e2e/lib/browser.js'
import { liveTab } from '../e2e/lib/consolePage.js'
import { startStack } from '../e2e/lib/fixture.js'
import { viaProxy } from '../e2e/lib/proxyClient.js'

const { values: opts } = parseArgs({
  options: {
    records: { type: 'string', default: '5000' },
    concurrency: { type: 'string', default: '8' },
    'scroll-step': { type: 'string', default: '240' }, // px per frame, 8 rows
  },
})
const RECORDS = Number(opts.records)
const CONCURRENCY = Number(opts.concurrency)
const SCROLL_STEP = Number(opts['scroll-step'])
const SETTLE_MS = 3000 // no new row for this long after the traffic ends: the stream has delivered all it will

function stats(deltas) {
  const sorted = [...deltas].sort((a, b) => a - b)
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]
  return {
    frames: sorted.length,
    median: at(0.5),
    p95: at(0.95),
    max: sorted.at(-1),
    over50: sorted.filter((d) => d > 50).length,
  }
}

const fmt = (s) =>
  `${s.frames} frames, median ${s.median.toFixed(1)} ms, p95 ${s.p95.toFixed(1)} ms, max ${s.max.toFixed(1)} ms, ${s.over50} over 50 ms`

async function sendTraffic(proxyPort, upstream) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: CONCURRENCY })
  let next = 0
  async function worker() {
    while (next < RECORDS) {
      const i = next++
      const res = await viaProxy(proxyPort, upstream.url(`/burst/${i}?n=${i}`), { agent })
      if (res.status !== 200) throw new Error(`request ${i}: status ${res.status}`)
    }
  }
  await Promise.all(Array.from({ length: CONCURRENCY }, worker))
  agent.destroy()
}

const stack = await startStack({ maxRequests: RECORDS })
try {
  const page = await openConsole(stack.context, stack.harrowbay.origin)
  await page.evaluate((total) => {
    // Every frame: its time, and whether the table now shows the last record (count reached, last row drawn).
    const state = (window.__burst = { frames: [], drawnAt: null, rows: 0, grewAt: null })
    const count = document.querySelector('.tab-panel .count')
    const tick = (now) => {
      state.frames.push(now)
      const rows = parseInt(count.textContent, 10) || 0
      if (rows !== state.rows) state.grewAt = now
      state.rows = rows
      if (state.drawnAt === null && state.rows >= total) {
        const last = [...document.querySelectorAll('.tab-panel td.cell-index')].at(-1)
        if (last && Number(last.textContent) === total) state.drawnAt = now
      }
      requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
  }, RECORDS)

  const start = await page.evaluate(() => performance.now())
  await sendTraffic(stack.harrowbay.port, stack.upstream)
  const sent = await page.evaluate(() => performance.now())

  // Wait for the last row, or for the list to stop growing (records dropped on the way).
  let lastRows = -1
  let stableSince = Date.now()
  for (;;) {
    const { drawnAt, rows } = await page.evaluate(() => ({ drawnAt: window.__burst.drawnAt, rows: window.__burst.rows }))
    if (drawnAt !== null) break
    if (rows !== lastRows) {
      lastRows = rows
      stableSince = Date.now()
    } else if (Date.now() - stableSince > SETTLE_MS) break
    await new Promise((r) => setTimeout(r, 100))
  }
  const intake = await page.evaluate(() => window.__burst)
  const intakeEnd = intake.drawnAt ?? intake.grewAt
  const intakeFrames = intake.frames.filter((t) => t >= start && t <= intakeEnd)
  const intakeDeltas = intakeFrames.slice(1).map((t, i) => t - intakeFrames[i])

  // Scroll from the bottom to the top, one step per frame, as a fast wheel or scroll bar drag would.
  const scrollDeltas = await page.evaluate(
    (step) =>
      new Promise((resolve) => {
        const scroller = document.querySelector('.tab-panel .table-scroll')
        const deltas = []
        let last = null
        const tick = (now) => {
          if (last !== null) deltas.push(now - last)
          last = now
          if (scroller.scrollTop <= 0) return resolve(deltas)
          scroller.scrollTop = Math.max(0, scroller.scrollTop - step)
          requestAnimationFrame(tick)
        }
        requestAnimationFrame(tick)
      }),
    SCROLL_STEP,
  )
  const drawnRows = await liveTab(page).locator('tbody tr:not(.spacer)').count()

  console.log(`console burst: ${RECORDS} requests through the proxy, ${CONCURRENCY} at a time, max_requests ${RECORDS}`)
  console.log(`  traffic sent in            ${(sent - start).toFixed(0)} ms (${((RECORDS / (sent - start)) * 1000).toFixed(0)} req/s)`)
  if (intake.drawnAt !== null) {
    console.log(`  table drew record ${RECORDS} at  ${(intake.drawnAt - start).toFixed(0)} ms after the first request`)
  } else {
    console.log(`  table drew its last record at ${(intake.grewAt - start).toFixed(0)} ms; ${intake.rows} of ${RECORDS} arrived`)
    console.log(`  (the server drops events for a client whose queue of 100 is full)`)
  }
  console.log(`  frames during intake:      ${fmt(stats(intakeDeltas))}`)
  console.log(`  frames while scrolling:    ${fmt(stats(scrollDeltas))} (${SCROLL_STEP} px per frame)`)
  console.log(`  table rows in the DOM:     ${drawnRows} of ${intake.rows}`)
} finally {
  await stack.close()
}
