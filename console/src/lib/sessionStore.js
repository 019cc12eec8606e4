// Per-tab session storage; a full, disabled or corrupt storage is never an error for the user.

export const LIST_FILTERS_KEY = 'harrowbay_list_filters'
export const SELECTED_ID_KEY = 'harrowbay_selected_id'
export const HAR_RECORDS_KEY = 'harrowbay_har_records'

export function readText(key) {
  try {
    return sessionStorage.getItem(key)
  } catch {
    return null
  }
}

export function writeText(key, value) {
  try {
    sessionStorage.setItem(key, value)
  } catch {
    // ignored: see above
  }
}

export function readJson(key) {
  try {
    const text = sessionStorage.getItem(key)
    return text == null ? null : JSON.parse(text)
  } catch {
    return null
  }
}

export function writeJson(key, value) {
  try {
    sessionStorage.setItem(key, JSON.stringify(value))
  } catch {
    // ignored: see above
  }
}

export function remove(key) {
  try {
    sessionStorage.removeItem(key)
  } catch {
    // ignored: see above
  }
}
