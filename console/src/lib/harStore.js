// Imported records survive a reload of the tab: in session storage while they fit, else in
// IndexedDB under a key of this tab's own (kept in session storage, so other tabs do not
// see them). Failures are ignored, as for session storage.
import { HAR_RECORDS_KEY, readJson, readText, remove, writeText } from './sessionStore.js'
import { uuidV4 } from './uuid.js'

export const HAR_RECORDS_DB_KEY = 'harrowbay_har_records_db'
const DB_NAME = 'harrowbay'
const STORE = 'har_records'
// Entries of tabs closed without clearing their imports go after this long.
const STALE_MS = 7 * 24 * 3600 * 1000

function openDb() {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(DB_NAME, 1)
    req.onupgradeneeded = () => req.result.createObjectStore(STORE)
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error)
  })
}

/** Runs `work` on the object store in one transaction; resolves when it has committed. */
async function withStore(mode, work) {
  const db = await openDb()
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(STORE, mode)
      let result
      Promise.resolve(work(tx.objectStore(STORE))).then((r) => (result = r))
      tx.oncomplete = () => resolve(result)
      tx.onerror = tx.onabort = () => reject(tx.error)
    })
  } finally {
    db.close()
  }
}

const request = (req) =>
  new Promise((resolve, reject) => ((req.onsuccess = () => resolve(req.result)), (req.onerror = () => reject(req.error))))

async function dropDbCopy() {
  const key = readText(HAR_RECORDS_DB_KEY)
  if (!key) return
  remove(HAR_RECORDS_DB_KEY)
  await withStore('readwrite', (store) => store.delete(key))
}

export async function saveImported(records) {
  try {
    try {
      sessionStorage.setItem(HAR_RECORDS_KEY, JSON.stringify(records))
      await dropDbCopy()
      return
    } catch {
      // too large for session storage (or none): IndexedDB below
    }
    remove(HAR_RECORDS_KEY)
    let key = readText(HAR_RECORDS_DB_KEY)
    if (!key) {
      key = uuidV4()
      writeText(HAR_RECORDS_DB_KEY, key)
    }
    const now = Date.now()
    await withStore('readwrite', async (store) => {
      store.put({ records, savedAt: now }, key)
      const keys = await request(store.getAllKeys())
      for (const other of keys) {
        if (other === key) continue
        const entry = await request(store.get(other))
        if (!(entry?.savedAt > now - STALE_MS)) store.delete(other)
      }
    })
  } catch (err) {
    console.error('Failed to keep imported records:', err)
  }
}

/** The records kept for this tab, or [] when there are none. */
export async function loadImported() {
  const saved = readJson(HAR_RECORDS_KEY)
  if (Array.isArray(saved) && saved.length) return saved
  const key = readText(HAR_RECORDS_DB_KEY)
  if (!key) return []
  try {
    const entry = await withStore('readonly', (store) => request(store.get(key)))
    return Array.isArray(entry?.records) ? entry.records : []
  } catch {
    return []
  }
}

export async function clearImported() {
  remove(HAR_RECORDS_KEY)
  try {
    await dropDbCopy()
  } catch {
    // ignored: see above
  }
}
