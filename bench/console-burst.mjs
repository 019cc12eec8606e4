// Browser benchmark of the console against the real binary, in real Chromium.
//   stream: N records arriving live at a steady rate (frame times, long tasks and their CPU
//           time, which on a shared machine tells work from waiting for a core), then a reload
//           with them in the store (time to the first row), one filter keystroke, a scroll;
//   big:    records with large bodies in the store: reload to the first row, page heap;
//   detail: opening the detail view of a large JSON body and of a large text body.
// Needs Chromium and `npm ci` in e2e/.
//
//   node bench/console-burst.mjs [--scenario all|stream|big|detail] [--records 20000] [--rate 150]
//        [--big-records 1000] [--big-size 1048576] [--json-size 345000] [--text-size 1048576]
import http from 'node:http'
import { parseArgs } from 'node:util'
import { openConsole } from '../e2e/lib/browser.js'
import { startStack } from '../e2e/lib/fixture.js'
import { viaProxy } from '../e2e/lib/proxyClient.js'

const { values: opts } = parseArgs({
  options: {
    scenario: { type: 'string', default: 'all' },
    records: { type: 'string', default: '20000' },
    rate: { type: 'string', default: '150' }, // records per second; 0: as fast as the proxy takes them
    concurrency: { type: 'string', default: '8' },
    'big-records': { type: 'string', default: '1000' },
    'big-size': { type: 'string', default: '1048576' },
    'json-size': { type: 'string', default: '345000' },
    'text-size': { type: 'string', default: '1048576' },
    'scroll-step': { type: 'string', default: '240' }, // px per frame, 8 rows
  },
})
const num = (name) => Number(opts[name])
const SETTLE_MS = 3000 // no new row for this long after the traffic ends: the stream has delivered all it will
const ms = (v) => (v == null ? '-' : v.toFixed(0) + ' ms')

function stats(deltas) {
  const sorted = [...deltas].sort((a, b) => a - b)
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0
  return { frames: sorted.length, median: at(0.5), p95: at(0.95), max: sorted.at(-1) ?? 0, over50: sorted.filter((d) => d > 50).length }
}
const fmtFrames = (s) =>
  `${s.frames} frames, median ${s.median.toFixed(1)} ms, p95 ${s.p95.toFixed(1)} ms, max ${s.max.toFixed(1)} ms, ${s.over50} over 50 ms`

async function sendTraffic(stack, paths, { rate = 0, concurrency = num('concurrency') } = {}) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency })
  const start = Date.now()
  let next = 0
  async function worker() {
    while (next < paths.length) {
      const i = next++
      if (rate > 0) {
        const due = start + (i * 1000) / rate
        if (due > Date.now()) await new Promise((r) => setTimeout(r, due - Date.now()))
      }
      const res = await viaProxy(stack.harrowbay.port, stack.upstream.url(paths[i]), { agent })
      if (res.status !== 200) throw new Error(`${paths[i]}: status ${res.status}`)
    }
  }
  await Promise.all(Array.from({ length: concurrency }, worker))
  agent.destroy()
  return Date.now() - start
}

/** Frame times and long tasks from now on, kept in the page. */
function watchFrames(page) {
  return page.evaluate(() => {
    const state = (window.__bench = { frames: [], longTasks: [], rows: 0, grewAt: null })
    const count = document.querySelector('.tab-panel .count')
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) state.longTasks.push(e.duration)
    }).observe({ type: 'longtask' })
    const tick = (now) => {
      state.frames.push(now)
      const rows = parseInt(count.textContent, 10) || 0
      if (rows !== state.rows) state.grewAt = now
      state.rows = rows
      requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
    return performance.now()
  })
}

/**
 * The page's main-thread tasks from now on, from a trace: wall time and the thread's own CPU
 * time of each. On a machine shared with other work a task's wall time includes the time its
 * thread waited for a core, which only the CPU time leaves out.
 */
async function traceTasks(page) {
  const cdp = await page.context().newCDPSession(page)
  const mainThreads = new Set()
  const tasks = []
  cdp.on('Tracing.dataCollected', ({ value }) => {
    for (const e of value) {
      if (e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain') mainThreads.add(`${e.pid}:${e.tid}`)
      else if (e.name === 'RunTask' && e.ph === 'X') tasks.push({ at: `${e.pid}:${e.tid}`, wall: e.dur / 1000, cpu: (e.tdur ?? 0) / 1000 })
    }
  })
  await cdp.send('Tracing.start', { categories: 'disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' })
  return async () => {
    const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve))
    await cdp.send('Tracing.end')
    await complete
    await cdp.detach()
    return tasks.filter((t) => mainThreads.has(t.at))
  }
}

function fmtTaskCpu(tasks) {
  const cpu = (list) => Math.max(0, ...list.map((t) => t.cpu))
  const long = tasks.filter((t) => t.wall > 100)
  return `longest ${ms(cpu(tasks))} of CPU; the ${long.length} over 100 ms of wall time held at most ${ms(cpu(long))} of CPU`
}

async function waitForRows(page, total) {
  let lastRows = -1
  let stableSince = Date.now()
  for (;;) {
    const rows = await page.evaluate(() => window.__bench.rows)
    if (rows >= total) return
    if (rows !== lastRows) {
      lastRows = rows
      stableSince = Date.now()
    } else if (Date.now() - stableSince > SETTLE_MS) return
    await new Promise((r) => setTimeout(r, 200))
  }
}

/** Reloads the page; ms from navigation start until the first row is in the table. */
async function reloadToFirstRow(page) {
  await page.reload({ waitUntil: 'commit' })
  const handle = await page.waitForFunction(() => document.querySelector('.tab-panel td.cell-url') && performance.now(), null, {
    polling: 'raf',
    timeout: 120000,
  })
  return handle.jsonValue()
}

async function heapMB(page) {
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('HeapProfiler.collectGarbage')
  const { usedSize } = await cdp.send('Runtime.getHeapUsage')
  await cdp.detach()
  return usedSize / 1048576
}

/** ms from typing one character into the live search box until the next frame after the table changed. */
function filterKeystroke(page, char) {
  return page.evaluate(
    (c) =>
      new Promise((resolve) => {
        const input = document.querySelector('.tab-panel .search-input')
        const start = performance.now()
        input.value += c
        input.dispatchEvent(new Event('input', { bubbles: true }))
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0))
      }),
    char,
  )
}

function scrollFrames(page) {
  return page.evaluate(
    (step) =>
      new Promise((resolve) => {
        const scroller = document.querySelector('.tab-panel .table-scroll')
        scroller.scrollTop = scroller.scrollHeight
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
    num('scroll-step'),
  )
}

async function streamScenario() {
  const total = num('records')
  const rate = num('rate')
  const stack = await startStack({ maxRequests: total })
  try {
    const page = await openConsole(stack.context, stack.harrowbay.origin)
    const start = await watchFrames(page)
    const stopTrace = await traceTasks(page)
    const sentMs = await sendTraffic(stack, Array.from({ length: total }, (_, i) => `/burst/${i}?n=${i}`), { rate })
    await waitForRows(page, total)
    const traced = await stopTrace()
    const seen = await page.evaluate(() => window.__bench)
    const end = seen.grewAt ?? start
    const frames = seen.frames.filter((t) => t >= start && t <= end)
    const deltas = frames.slice(1).map((t, i) => t - frames[i])
    const tasks = seen.longTasks
    console.log(`stream: ${total} records through the proxy, ${rate || 'unlimited'}/s asked, max_requests ${total}`)
    console.log(`  traffic sent in            ${sentMs} ms (${((total / sentMs) * 1000).toFixed(0)} req/s)`)
    console.log(`  rows arrived               ${seen.rows} of ${total}, last at ${ms(end - start)}`)
    console.log(`  frames during intake       ${fmtFrames(stats(deltas))}`)
    console.log(
      `  long tasks during intake   ${tasks.length}, ${tasks.filter((d) => d > 100).length} over 100 ms, max ${ms(Math.max(0, ...tasks))}, ${ms(tasks.reduce((a, b) => a + b, 0))} in all`,
    )
    console.log(`  main-thread tasks (trace)  ${fmtTaskCpu(traced)}`)
    console.log(`  reload to first row        ${ms(await reloadToFirstRow(page))} with ${total} records in the store`)
    await page.waitForFunction((n) => parseInt(document.querySelector('.tab-panel .count').textContent, 10) >= n, seen.rows, { timeout: 120000 })
    const keys = []
    for (const c of 'burst/1') keys.push(await filterKeystroke(page, c))
    console.log(`  filter keystrokes          ${keys.map((k) => k.toFixed(0)).join(', ')} ms (typing "burst/1" at ${seen.rows} rows)`)
    await page.evaluate(() => {
      const input = document.querySelector('.tab-panel .search-input')
      input.value = ''
      input.dispatchEvent(new Event('input', { bubbles: true }))
    })
    console.log(`  frames while scrolling     ${fmtFrames(stats(await scrollFrames(page)))}`)
  } finally {
    await stack.close()
  }
}

async function bigScenario() {
  const count = num('big-records')
  const size = num('big-size')
  const stack = await startStack({ maxRequests: count })
  try {
    const sentMs = await sendTraffic(stack, Array.from({ length: count }, (_, i) => `/text/${size}?n=${i}`), { concurrency: 4 })
    const page = await stack.context.newPage()
    await page.goto(stack.harrowbay.origin + '/', { waitUntil: 'commit' })
    const first = await reloadToFirstRow(page)
    await page.waitForFunction((n) => parseInt(document.querySelector('.tab-panel .count').textContent, 10) >= n, count, { timeout: 300000 })
    console.log(`big: ${count} records of ${size} bytes in the store (sent in ${sentMs} ms)`)
    console.log(`  reload to first row        ${ms(first)}`)
    console.log(`  page heap after load       ${(await heapMB(page)).toFixed(1)} MB`)
  } finally {
    await stack.close()
  }
}

/** ms from a click on the row's URL to the response body drawn (the response tab chosen as soon as it shows). */
async function openDetail(page, urlPart) {
  await page.goto(page.url().replace(/\/detail\/.*$/, '/'))
  const cell = page.locator('.tab-panel td.cell-url', { hasText: urlPart }).first()
  await cell.waitFor()
  await page.evaluate(() => {
    window.__detail = { clicked: performance.now() }
    const tick = () => {
      const tab = [...document.querySelectorAll('.detail-view .tab')].find((b) => b.textContent.trim() === '响应')
      if (tab && !window.__detail.tabbed) {
        window.__detail.tabbed = true
        tab.click()
      }
      const preview = window.__detail.tabbed && document.querySelector('.detail-view .body-preview')
      if (preview && preview.textContent.length > 100) {
        requestAnimationFrame(() => setTimeout(() => (window.__detail.drawn = performance.now())))
        return
      }
      requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
  })
  await cell.click()
  const handle = await page.waitForFunction(() => window.__detail.drawn && window.__detail.drawn - window.__detail.clicked, null, {
    timeout: 120000,
  })
  return handle.jsonValue()
}

async function detailScenario() {
  const stack = await startStack()
  try {
    await stack.send(`/json/${num('json-size')}`)
    await stack.send(`/text/${num('text-size')}`)
    const page = await openConsole(stack.context, stack.harrowbay.origin)
    const json = []
    const text = []
    for (let i = 0; i < 3; i++) {
      json.push(await openDetail(page, '/json/'))
      text.push(await openDetail(page, '/text/'))
    }
    console.log(`detail: body drawn after the click on the row (three runs each)`)
    console.log(`  JSON body of ${num('json-size')} bytes     ${json.map(ms).join(', ')}`)
    console.log(`  text body of ${num('text-size')} bytes    ${text.map(ms).join(', ')}`)
  } finally {
    await stack.close()
  }
}

const scenarios = { stream: streamScenario, big: bigScenario, detail: detailScenario }
for (const [name, run] of Object.entries(scenarios)) {
  if (opts.scenario === 'all' || opts.scenario === name) await run()
}
