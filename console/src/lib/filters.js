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

// Content-type classes: a row passes when its content type contains the value.
export const TYPE_CHOICES = [
  { label: '全部类型', value: '' },
  { label: 'JSON', value: 'json' },
  { label: 'HTML', value: 'html' },
  { label: 'JS', value: 'javascript' },
  { label: 'CSS', value: 'css' },
  { label: 'XML', value: 'xml' },
  { label: '图片', value: 'image/' },
  { label: '文本', value: 'text/' },
]

// Least size of the response body (bytes as kept).
export const SIZE_CHOICES = [
  { label: '全部大小', value: '' },
  { label: '≥ 1 KB', value: '1024' },
  { label: '≥ 10 KB', value: '10240' },
  { label: '≥ 100 KB', value: '102400' },
  { label: '≥ 1 MB', value: '1048576' },
]

export function emptyFilters() {
  return {
    searchText: '',
    filterMethod: [],
    filterStatus: '',
    filterPreset: '',
    // Search in headers and bodies too, and the host, type and size filters.
    searchDeep: false,
    filterHost: '',
    filterType: '',
    filterSize: '',
  }
}

const utf8 = new TextEncoder()

/**
 * Response body size of a row: the whole body's decoded size, else (older records) the kept
 * body's, from the summary or measured on a full record.
 */
export function responseSize(row) {
  if (typeof row.response_body_decoded_size === 'number') return row.response_body_decoded_size
  if (typeof row.response_body_size === 'number') return row.response_body_size
  return utf8.encode(row.response_body || '').length
}

function headerText(headers) {
  return Object.entries(headers || {})
    .map(([name, values]) => name + ': ' + (Array.isArray(values) ? values.join(', ') : values))
    .join('\n')
}

/** What the search in headers and bodies looks at in a full record. */
export function deepText(row) {
  return [headerText(row.request_headers), row.request_body || '', headerText(row.response_headers), row.response_body || ''].join('\n')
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

/**
 * A predicate for rows; compile once per filter change, run once per row. With the search in
 * headers and bodies on, a row also passes the search when `deepIds` (ids the server found,
 * for rows that are summaries) holds it, or, without `deepIds`, when its own headers and
 * bodies match.
 */
export function createRowFilter(filters, deepIds = null) {
  const search = compileSearch(filters.searchText)
  const methods = filters.filterMethod || []
  const status = filters.filterStatus || ''
  const host = (filters.filterHost || '').trim().toLowerCase()
  const type = filters.filterType || ''
  const minSize = Number(filters.filterSize) || 0
  const deep = Boolean(filters.searchDeep)
  const deepMatch = (row) => (deepIds ? deepIds.has(row.id) : search(deepText(row)))
  return (row) => {
    if (search && !search((row.url || '') + ' ' + (row.host || '') + ' ' + (row.path || '')) && !(deep && deepMatch(row))) {
      return false
    }
    if (
      host &&
      !String(row.host || '')
        .toLowerCase()
        .includes(host)
    )
      return false
    if (
      type &&
      !String(row.content_type || '')
        .toLowerCase()
        .includes(type)
    )
      return false
    if (minSize && responseSize(row) < minSize) return false
    if (methods.length && !methods.includes(String(row.method || '').toUpperCase())) return false
    if (status && !(row.status_code > 0 && String(row.status_code).startsWith(status))) return false
    return true
  }
}

export function filtersActive(filters) {
  return Boolean(
    (filters.searchText || '').trim() ||
    filters.filterMethod.length ||
    filters.filterStatus ||
    (filters.filterHost || '').trim() ||
    filters.filterType ||
    filters.filterSize,
  )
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
  if (saved.searchDeep === true) filters.searchDeep = true
  for (const key of ['filterHost', 'filterType', 'filterSize']) {
    if (typeof saved[key] === 'string' && saved[key]) filters[key] = saved[key]
  }
  return filters
}
