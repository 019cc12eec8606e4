// Calls to the console server, always on the page's own origin.

const enc = encodeURIComponent

async function request(path, options) {
  const res = await fetch(path, options)
  if (!res.ok) throw new Error('HTTP ' + res.status)
  return res
}

export async function getConfig() {
  const res = await request('/api/config')
  return (await res.json()).max_requests
}

/** The answered records without headers and bodies, oldest first (the live list's rows). */
export async function listSummaries() {
  return (await request('/api/summaries')).json()
}

/** The live stream of summaries; the full form of a record comes from getRequest. */
export const SUMMARY_EVENTS_URL = '/events/summaries'

export async function getRequest(id) {
  return (await request('/api/requests/' + enc(id))).json()
}

/**
 * Full records for listed summaries, in their order, a few fetches at a time. A record the
 * server no longer holds stays as its summary.
 */
export async function fullRecords(summaries, parallel = 6) {
  const out = new Array(summaries.length)
  let next = 0
  async function worker() {
    while (next < summaries.length) {
      const i = next++
      out[i] = await getRequest(summaries[i].id).catch(() => summaries[i])
    }
  }
  await Promise.all(Array.from({ length: Math.min(parallel, summaries.length) }, worker))
  return out
}

/** A WebSocket record's messages so far: { messages, limit_reached }. */
export async function getMessages(id) {
  return (await request('/api/requests/' + enc(id) + '/messages')).json()
}

/** An event stream's body so far: { streaming, body } (the final body once it ended). */
export async function getLiveBody(id) {
  return (await request('/api/requests/' + enc(id) + '/live-body')).json()
}

/** Ids of the answered records whose headers or bodies hold `text` (case ignored). */
export async function searchHeadersAndBodies(text) {
  return (await request('/api/search?q=' + enc(text))).json()
}

export async function clearRequests() {
  await request('/api/requests', { method: 'DELETE' })
}

/** Replays a request; a failure carries the server's `error` text when it gave one. */
export async function resend({ method, url, headers, body }) {
  const res = await fetch('/api/resend', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ method, url, headers, body }),
  })
  if (res.ok) return res.json()
  let message = ''
  try {
    message = (await res.json()).error
  } catch {
    // no JSON body: fall back to the status
  }
  throw new Error(typeof message === 'string' && message ? message : 'HTTP ' + res.status)
}

export function thumbnailUrl(id) {
  return '/api/requests/' + enc(id) + '/thumbnail'
}

/**
 * A body as the record keeps it, byte for byte (the record's JSON turns bytes that are not UTF-8
 * into U+FFFD); side is 'request' or 'response'.
 */
export async function keptBody(id, side) {
  const res = await request('/api/requests/' + enc(id) + '/kept/' + side)
  return new Uint8Array(await res.arrayBuffer())
}

export function rawBodyUrl(id) {
  return '/api/requests/' + enc(id) + '/raw'
}
