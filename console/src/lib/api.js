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

export async function listRequests() {
  return (await request('/api/requests')).json()
}

export async function getRequest(id) {
  return (await request('/api/requests/' + enc(id))).json()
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

export function rawBodyUrl(id) {
  return '/api/requests/' + enc(id) + '/raw'
}
