// Row filters shared by the live list and the HAR import tab.

export const METHOD_CHOICES = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS']

export const STATUS_CHOICES = [
  { label: '全部状态', value: '' },
  { label: '2xx', value: '2' },
  { label: '3xx', value: '3' },
  { label: '4xx', value: '4' },
  { label: '5xx', value: '5' },
]

export const PRESETS = [
  { label: 'API 请求', pattern: '/api/' },
  { label: '图片文件', pattern: '\\.(png|jpg|jpeg|svg|webp)(\\?|$)' },
  { label: '隐藏图片', pattern: '^(?!.*\\.(?:png|jpg|jpeg|svg|webp)(?:\\?|$))' },
  { label: '字体文件', pattern: '\\.(woff2?|ttf|eot)(\\?|$)' },
  { label: '数据文件', pattern: '\\.(json|xml|proto)(\\?|$)' },
  { label: 'JS/CSS 资源', pattern: '\\.(js|css)(\\?|$)' },
]

export function emptyFilters() {
  return { searchText: '', filterMethod: [], filterStatus: '', filterPreset: '' }
}

/** Search text as a test on text: a case-insensitive expression, or a substring when it is not one. */
export function compileSearch(searchText) {
  const text = (searchText || '').trim()
  if (!text) return null
  try {
    const pattern = new RegExp(text, 'i')
    return (haystack) => pattern.test(haystack)
  } catch {
    const needle = text.toLowerCase()
    return (haystack) => haystack.toLowerCase().includes(needle)
  }
}

/** A predicate for rows; compile once per filter change, run once per row. */
export function createRowFilter(filters) {
  const search = compileSearch(filters.searchText)
  const methods = filters.filterMethod || []
  const status = filters.filterStatus || ''
  return (row) => {
    if (search && !search((row.url || '') + ' ' + (row.host || '') + ' ' + (row.path || ''))) return false
    if (methods.length && !methods.includes(String(row.method || '').toUpperCase())) return false
    if (status && !(row.status_code > 0 && String(row.status_code).startsWith(status))) return false
    return true
  }
}

export function filtersActive(filters) {
  return Boolean((filters.searchText || '').trim() || filters.filterMethod.length || filters.filterStatus)
}

/** The key under which the list remembers its scroll offset. */
export function filterCombinationKey(filters) {
  return JSON.stringify([filters.searchText, filters.filterMethod, filters.filterStatus, filters.filterPreset])
}

export function methodButtonLabel(methods) {
  return methods.length ? '请求方式 (' + methods.length + ')' : '请求方式'
}

/** Saved filters, taking only well-formed, non-empty fields over the defaults. */
export function restoreFilters(saved) {
  const filters = emptyFilters()
  if (!saved || typeof saved !== 'object') return filters
  if (typeof saved.filterPreset === 'string' && saved.filterPreset) filters.filterPreset = saved.filterPreset
  if (typeof saved.searchText === 'string' && saved.searchText) filters.searchText = saved.searchText
  if (Array.isArray(saved.filterMethod) && saved.filterMethod.length) {
    filters.filterMethod = saved.filterMethod.filter((m) => typeof m === 'string')
  }
  if (typeof saved.filterStatus === 'string' && saved.filterStatus) filters.filterStatus = saved.filterStatus
  return filters
}
