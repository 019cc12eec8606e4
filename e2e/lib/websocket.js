// Just enough WebSocket for the tests: an upstream that accepts connections, and a client that
// opens one through the proxy as a configured client does. Payloads stay under 64 KiB.
import { createHash, randomBytes } from 'node:crypto'
import net from 'node:net'

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11'
const TEXT = 0x1
const BINARY = 0x2

function encodeFrame(data, masked) {
  const payload = typeof data === 'string' ? Buffer.from(data) : data
  const opcode = typeof data === 'string' ? TEXT : BINARY
  const head =
    payload.length < 126
      ? Buffer.from([0x80 | opcode, payload.length])
      : Buffer.from([0x80 | opcode, 126, payload.length >> 8, payload.length & 0xff])
  if (!masked) return Buffer.concat([head, payload])
  head[1] |= 0x80
  const key = randomBytes(4)
  return Buffer.concat([head, key, Buffer.from(payload.map((b, i) => b ^ key[i % 4]))])
}

/** Calls `onMessage(text or Buffer)` for each whole data frame that arrives on `socket`. */
function readFrames(socket, onMessage) {
  let pending = Buffer.alloc(0)
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk])
    for (;;) {
      if (pending.length < 2) return
      let length = pending[1] & 0x7f
      let at = 2
      if (length === 126) {
        if (pending.length < 4) return
        length = pending.readUInt16BE(2)
        at = 4
      }
      const masked = (pending[1] & 0x80) !== 0
      const key = masked ? pending.subarray(at, at + 4) : null
      if (masked) at += 4
      if (pending.length < at + length) return
      const payload = Buffer.from(pending.subarray(at, at + length))
      if (key) for (let i = 0; i < payload.length; i++) payload[i] ^= key[i % 4]
      const opcode = pending[0] & 0x0f
      pending = pending.subarray(at + length)
      if (opcode === TEXT) onMessage(payload.toString('utf8'))
      else if (opcode === BINARY) onMessage(payload)
    }
  })
}

/** Accepts WebSocket upgrades on `server`; `onOpen(connection)` gets { send, onMessage, close }. */
export function acceptWebSockets(server, onOpen) {
  server.on('upgrade', (req, socket) => {
    const accept = createHash('sha1')
      .update(req.headers['sec-websocket-key'] + GUID)
      .digest('base64')
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`)
    const connection = { send: (data) => socket.write(encodeFrame(data, false)), onMessage: () => {}, close: () => socket.destroy() }
    readFrames(socket, (message) => connection.onMessage(message))
    socket.on('error', () => {})
    onOpen(connection, req)
  })
}

/** Opens a WebSocket to `url` through the proxy; resolves once the 101 is in. */
export function openWebSocketViaProxy(proxyPort, url) {
  const target = new URL(url)
  return new Promise((resolve, reject) => {
    const socket = net.connect(proxyPort, '127.0.0.1')
    const received = []
    socket.once('error', reject)
    socket.once('connect', () => {
      socket.write(
        `GET ${target.href} HTTP/1.1\r\nHost: ${target.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
      )
    })
    let head = Buffer.alloc(0)
    const onHead = (chunk) => {
      head = Buffer.concat([head, chunk])
      const end = head.indexOf('\r\n\r\n')
      if (end < 0) return
      socket.off('data', onHead)
      if (!/^HTTP\/1\.1 101/.test(head.toString('latin1'))) return reject(new Error('no 101: ' + head.toString('latin1')))
      readFrames(socket, (message) => received.push(message))
      const rest = head.subarray(end + 4)
      if (rest.length) socket.emit('data', rest)
      resolve({ received, send: (data) => socket.write(encodeFrame(data, true)), close: () => socket.destroy() })
    }
    socket.on('data', onHead)
  })
}
