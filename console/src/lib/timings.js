// The phases of an exchange as the record gives them ("timings": milliseconds, -1 for a phase
// that did not happen, connect without TLS), and their HAR form (TLS inside connect).

/** The upstream phases in the order they happen. */
export const PHASES = [
  { key: 'dns', label: 'DNS 解析' },
  { key: 'connect', label: 'TCP 连接' },
  { key: 'ssl', label: 'TLS 握手' },
  { key: 'send', label: '发送请求' },
  { key: 'wait', label: '等待响应' },
  { key: 'receive', label: '接收响应' },
]

/** What the proxy spent around the upstream exchange: reading the request, capture. */
export const PROXY_PHASE = { key: 'proxy', label: '代理处理' }

function micros(ms) {
  return Math.round(ms * 1000) / 1000
}

function phase(timings, key) {
  const value = timings[key]
  return Number.isFinite(value) ? value : -1
}

/** Sum of the phases that happened. */
export function phaseTotal(timings) {
  return micros(PHASES.reduce((sum, { key }) => sum + Math.max(phase(timings, key), 0), 0))
}

/** Each phase with its figure, the proxy's own share of `durationMs` first when there is one. */
export function phaseRows(timings, durationMs) {
  const rows = PHASES.map(({ key, label }) => ({ key, label, ms: phase(timings, key) }))
  const proxyMs = micros((Number.isFinite(durationMs) ? durationMs : 0) - phaseTotal(timings))
  return proxyMs > 0 ? [{ ...PROXY_PHASE, ms: proxyMs }, ...rows] : rows
}

/** A phase's figure as text: "1.25ms", "—" for one that did not happen. */
export function formatPhase(ms) {
  if (!(ms >= 0)) return '—'
  return Number(ms.toFixed(ms < 10 ? 2 : ms < 100 ? 1 : 0)) + 'ms'
}

/**
 * HAR 1.2 timings of a record's phases: TLS inside connect, the record's duration still the time,
 * and what the phases leave of it (the proxy's own share) as blocked, -1 when they leave nothing.
 */
export function harTimings(timings, durationMs) {
  const ssl = phase(timings, 'ssl')
  const connect = phase(timings, 'connect')
  const time = Number.isFinite(durationMs) ? durationMs : 0
  const rest = micros(time - phaseTotal(timings))
  return {
    time,
    timings: {
      blocked: rest > 0 ? rest : -1,
      dns: phase(timings, 'dns'),
      connect: connect < 0 ? connect : micros(connect + Math.max(ssl, 0)),
      send: Math.max(phase(timings, 'send'), 0),
      wait: Math.max(phase(timings, 'wait'), 0),
      receive: Math.max(phase(timings, 'receive'), 0),
      ssl,
    },
  }
}

/** A record's phases from HAR timings; null when they carry no breakdown (send/wait/receive only). */
export function timingsFromHar(har) {
  if (!har || typeof har !== 'object' || !Number.isFinite(har.dns) || !Number.isFinite(har.connect)) return null
  const out = {}
  for (const { key } of PHASES) out[key] = phase(har, key)
  if (out.connect >= 0 && out.ssl >= 0) out.connect = micros(Math.max(out.connect - out.ssl, 0))
  for (const key of ['send', 'wait', 'receive']) out[key] = Math.max(out[key], 0)
  return out
}
