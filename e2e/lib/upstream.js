// A small local upstream whose routes give the console something real to show.
import http from 'node:http'
import { deflateSync } from 'node:zlib'
import { acceptWebSockets } from './websocket.js'

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(buf) {
  let c = 0xffffffff
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function pngChunk(kind, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(kind, 'latin1'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}

/** An RGB gradient, so a thumbnail of it is visibly a picture. */
function makePng(width, height) {
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8)
  const raw = Buffer.alloc((width * 3 + 1) * height)
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1)
    for (let x = 0; x < width; x++) {
      raw.set([Math.round((255 * x) / width), Math.round((255 * y) / height), 160], row + 1 + x * 3)
    }
  }
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
  return Buffer.concat([signature, pngChunk('IHDR', header), pngChunk('IDAT', deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0))])
}

const ITEMS = {
  items: [
    { id: 1, name: 'alpha', tags: ['x', 'y'] },
    { id: 2, name: 'beta', tags: [] },
  ],
  total: 2,
  ok: true,
  next: null,
}
// Markup that would run if the console ever treated captured text as HTML.
export const HOSTILE_HTML =
  '<!doctype html><title>t</title><script>window.__capturedScriptRan = true</script><img src=x onerror="window.__capturedImgRan = true">'
export const HOSTILE_HEADER = '<img src=x onerror="window.__headerMarkupRan = true"><b id="header-bold">bold</b>'

const PNG = makePng(320, 160)

// A gRPC answer as an HTTP/1.1 server can give it, the trailers among the headers: a message
// whose varints are not UTF-8 (so only the exact bytes read right), then a compressed one.
const GRPC_REPLY = Buffer.from([0, 0, 0, 0, 8, 0x08, 0x96, 0x01, 0x1a, 0x03, 0x08, 0x96, 0x01, 1, 0, 0, 0, 2, 0x1f, 0x8b])
const GRPC_TRAILERS = { 'Grpc-Status': '5', 'Grpc-Message': 'item%20%E4%B8%8D%20found' }

/** A JSON document of about `bytes` bytes, nested the way API answers are. */
function bigJson(bytes) {
  const items = []
  let size = 0
  for (let i = 0; size < bytes; i++) {
    const item = { id: i, name: 'item-' + i, tags: ['a', 'b', String(i % 7)], owner: { id: i % 97, active: i % 2 === 0, score: i / 3 } }
    size += JSON.stringify(item).length + 1
    items.push(item)
  }
  return JSON.stringify({ items, total: items.length })
}

function route(req, res, body, inspected, eventStreams) {
  const url = new URL(req.url, 'http://upstream')
  const send = (status, type, data, extra = {}) => {
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(data), ...extra })
    res.end(data)
  }
  if (url.pathname === '/api/items.json') return send(200, 'application/json', JSON.stringify(ITEMS), { 'X-Trace-Id': 'trace-42' })
  if (url.pathname === '/img/photo.png') return send(200, 'image/png', PNG)
  if (url.pathname === '/page.html') return send(200, 'text/html; charset=utf-8', HOSTILE_HTML, { 'X-Note': HOSTILE_HEADER })
  if (url.pathname === '/inspect') {
    inspected.push({ method: req.method, url: req.url, headers: req.rawHeaders, body })
    return send(200, 'text/plain', 'inspected')
  }
  if (url.pathname.startsWith('/grpc/')) return send(200, 'application/grpc', GRPC_REPLY, GRPC_TRAILERS)
  if (url.pathname === '/echo') {
    const echoed = { method: req.method, contentType: req.headers['content-type'] || '', body: body.toString('utf8') }
    return send(200, 'application/json', JSON.stringify(echoed))
  }
  const status = /^\/status\/(\d{3})$/.exec(url.pathname)
  if (status) return send(Number(status[1]), 'text/plain', 'status ' + status[1])
  if (url.pathname.startsWith('/burst/')) return send(200, 'text/plain', 'ok')
  if (url.pathname === '/events') {
    // Left open: the test writes its events and ends it.
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
    res.flushHeaders()
    eventStreams.push(res)
    return
  }
  const json = /^\/json\/(\d+)$/.exec(url.pathname)
  if (json) return send(200, 'application/json', bigJson(Number(json[1])))
  const text = /^\/text\/(\d+)$/.exec(url.pathname)
  if (text) return send(200, 'text/plain', 'lorem ipsum dolor sit amet\n'.repeat(Math.ceil(Number(text[1]) / 27)).slice(0, Number(text[1])))
  send(404, 'text/plain', 'not here')
}

export async function startUpstream() {
  // Every request to /inspect as it arrived: method, target, raw header list, body bytes.
  const inspected = []
  // The open answers to /events, oldest first.
  const eventStreams = []
  const server = http.createServer((req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => route(req, res, Buffer.concat(chunks), inspected, eventStreams))
  })
  // Every WebSocket greets with four binary bytes and echoes text back.
  const webSockets = []
  acceptWebSockets(server, (connection) => {
    webSockets.push(connection)
    connection.send(Buffer.from([0x00, 0x01, 0xfe, 0xff]))
    connection.onMessage = (message) => {
      if (typeof message === 'string') connection.send('echo: ' + message)
    }
  })
  server.keepAliveTimeout = 30000
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const { port } = server.address()
  return {
    port,
    inspected,
    eventStreams,
    url: (path) => `http://127.0.0.1:${port}${path}`,
    close: () => {
      // Streams that never end would keep the server open.
      for (const res of eventStreams) res.destroy()
      for (const connection of webSockets) connection.close()
      return new Promise((r) => server.close(r)).then(() => server.closeAllConnections?.())
    },
  }
}
