// Requests sent through the proxy the way a configured client sends them: absolute URI, proxy as peer.
import http from 'node:http'

export function viaProxy(proxyPort, url, { method = 'GET', headers = {}, body, agent } = {}) {
  const target = new URL(url)
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: proxyPort, method, path: target.href, headers: { Host: target.host, ...headers }, agent },
      (res) => {
        const chunks = []
        res.on('data', (c) => chunks.push(c))
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }))
      },
    )
    req.on('error', reject)
    req.end(body)
  })
}
