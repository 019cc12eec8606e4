// Runs the built binary from a copy in a fresh folder, so its CA and settings stay there.
import { spawn } from 'node:child_process'
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { basename, dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
export const BIN = process.env.HARROWBAY_BIN || join(root, 'build/release/harrowbay')
const READY = /浏览器打开地址，启动在 http:\/\/localhost:(\d+)/

const PROXY_VARS = ['HTTP_PROXY', 'HTTPS_PROXY', 'http_proxy', 'https_proxy', 'ALL_PROXY', 'all_proxy']

/** `settings` becomes the settings file beside the binary; `env` adds to its environment. */
export async function startHarrowbay({ maxRequests, settings, env: extraEnv = {}, timeoutMs = 20000 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'harrowbay-e2e-'))
  const exe = join(dir, basename(BIN))
  copyFileSync(BIN, exe)
  if (settings) writeFileSync(join(dir, 'harrowbay.json'), JSON.stringify(settings))
  const env = { ...process.env }
  for (const name of PROXY_VARS) delete env[name]
  Object.assign(env, extraEnv)
  const args = ['-port', '0', ...(maxRequests ? ['-max-requests', String(maxRequests)] : [])]
  const child = spawn(exe, args, { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] })
  let stderr = ''
  let stdout = ''
  child.stdout.on('data', (chunk) => (stdout += chunk))
  child.stderr.setEncoding('utf8')

  const port = await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error('harrowbay not ready:\n' + stderr)), timeoutMs)
    child.stderr.on('data', (chunk) => {
      stderr += chunk
      const m = READY.exec(stderr)
      if (m) {
        clearTimeout(timer)
        resolvePort(Number(m[1]))
      }
    })
    child.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`harrowbay exited ${code}:\n${stdout}\n${stderr}`))
    })
  })

  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    get output() {
      return { stdout, stderr }
    },
    async close() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r))
        child.kill('SIGKILL')
        await exited
      }
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
