import { describe, expect, test } from 'vitest'
import { useFilterState } from '../src/composables/useFilterState.js'
import {
  PRESETS,
  createRowFilter,
  emptyFilters,
  filterCombinationKey,
  filtersActive,
  methodButtonLabel,
  restoreFilters,
} from '../src/lib/filters.js'

const row = (url, extra = {}) => {
  const u = new URL(url)
  return { url, host: u.host, path: u.pathname, method: 'GET', status_code: 200, ...extra }
}
const preset = (label) => PRESETS.find((p) => p.label === label).pattern
const search = (searchText) => ({ ...emptyFilters(), searchText })

describe('search', () => {
  test.each([
    ['regex, case-insensitive', 'API/V\\d', 'https://x.test/api/v1/users', true],
    ['regex miss', 'api/v\\d', 'https://x.test/api/users', false],
    ['invalid regex falls back to substring', '[', 'https://x.test/a?q=[1]', true],
    ['substring fallback misses', '(', 'https://x.test/a', false],
    ['surrounding spaces are trimmed', '  users  ', 'https://x.test/users', true],
    ['matches the host too', 'EXAMPLE', 'http://example.org/', true],
  ])('%s', (_, text, url, shown) => {
    expect(createRowFilter(search(text))(row(url))).toBe(shown)
  })

  test('a row without url, host or path is tested against the empty fields', () => {
    expect(createRowFilter(search('^  $'))({ method: 'GET' })).toBe(true)
  })
})

describe('presets', () => {
  test.each([
    ['图片文件', 'https://x.test/a/logo.PNG', true],
    ['图片文件', 'https://x.test/a.webp?v=2', true],
    ['图片文件', 'https://x.test/a.pngx', false],
    ['隐藏图片', 'https://x.test/a/logo.png', false],
    ['隐藏图片', 'https://x.test/a/logo.jpg?v=1', false],
    ['隐藏图片', 'https://x.test/p?f=a.png', true],
    ['隐藏图片', 'https://x.test/index.html', true],
    ['字体文件', 'https://x.test/f.woff2', true],
    ['字体文件', 'https://x.test/f.woff', true],
    ['数据文件', 'https://x.test/d.json?x', true],
    ['JS/CSS 资源', 'https://x.test/app.js', true],
    ['JS/CSS 资源', 'https://x.test/app.json', false],
    ['API 请求', 'https://x.test/api/v1', true],
  ])('%s on %s', (label, url, shown) => {
    expect(createRowFilter(search(preset(label)))(row(url))).toBe(shown)
  })
})

describe('methods and status', () => {
  test.each([
    [{ filterMethod: ['POST'] }, { method: 'post' }, true],
    [{ filterMethod: ['GET', 'PUT'] }, { method: 'DELETE' }, false],
    [{ filterStatus: '4' }, { status_code: 404 }, true],
    [{ filterStatus: '4' }, { status_code: 500 }, false],
    [{ filterStatus: '2' }, { status_code: 0 }, false],
    [{ filterStatus: '2' }, { status_code: undefined }, false],
    [{ filterStatus: '' }, { status_code: 0 }, true],
    [{ filterMethod: ['GET'], filterStatus: '2' }, { method: 'GET', status_code: 204 }, true],
  ])('%j on %j', (filters, fields, shown) => {
    expect(createRowFilter({ ...emptyFilters(), ...filters })(row('https://x.test/', fields))).toBe(shown)
  })
})

test('filters are active by search text, methods or status, not by a blank-only search', () => {
  expect(filtersActive(emptyFilters())).toBe(false)
  expect(filtersActive(search('   '))).toBe(false)
  expect(filtersActive(search('a'))).toBe(true)
  expect(filtersActive({ ...emptyFilters(), filterMethod: ['GET'] })).toBe(true)
  expect(filtersActive({ ...emptyFilters(), filterStatus: '5' })).toBe(true)
})

test('the method button counts the chosen methods', () => {
  expect(methodButtonLabel([])).toBe('请求方式')
  expect(methodButtonLabel(['GET', 'POST'])).toBe('请求方式 (2)')
})

test('scroll memory keys tell apart combinations that differ in any field or in method order', () => {
  const keys = [
    emptyFilters(),
    search('a'),
    { ...emptyFilters(), filterMethod: ['GET', 'POST'] },
    { ...emptyFilters(), filterMethod: ['POST', 'GET'] },
    { ...emptyFilters(), filterStatus: '2' },
    { ...search('/api/'), filterPreset: '/api/' },
  ].map(filterCombinationKey)
  expect(new Set(keys).size).toBe(keys.length)
})

describe('restoring saved filters', () => {
  test.each([
    ['nothing saved', null, emptyFilters()],
    ['not an object', 'x', emptyFilters()],
    [
      'all fields',
      { searchText: 'a', filterMethod: ['GET'], filterStatus: '2', filterPreset: '/api/' },
      { ...emptyFilters(), searchText: 'a', filterMethod: ['GET'], filterStatus: '2', filterPreset: '/api/' },
    ],
    [
      'search in headers and bodies, host, type and size',
      { searchDeep: true, filterHost: 'api', filterType: 'json', filterSize: '1024' },
      { ...emptyFilters(), searchDeep: true, filterHost: 'api', filterType: 'json', filterSize: '1024' },
    ],
    ['wrong types are ignored', { searchText: 5, filterMethod: 'GET', filterStatus: null, filterPreset: [] }, emptyFilters()],
    [
      'a preset with a different search text is kept as saved',
      { searchText: 'other', filterPreset: '/api/' },
      { ...emptyFilters(), searchText: 'other', filterPreset: '/api/' },
    ],
  ])('%s', (_, saved, expected) => {
    expect(restoreFilters(saved)).toEqual(expected)
  })
})

describe('filter state', () => {
  test('a preset fills the search box, and editing the search afterwards drops the preset', () => {
    const state = useFilterState()
    state.choosePreset('/api/')
    expect(state.filters).toMatchObject({ searchText: '/api/', filterPreset: '/api/' })
    state.setSearch('/api/')
    expect(state.filters.filterPreset).toBe('/api/')
    state.setSearch('/api/v2')
    expect(state.filters).toMatchObject({ searchText: '/api/v2', filterPreset: '' })
  })

  test('the blank preset clears the search box', () => {
    const state = useFilterState(search('x'))
    state.choosePreset('')
    expect(state.filters.searchText).toBe('')
  })

  test('methods toggle in chosen order and reset clears everything', () => {
    const state = useFilterState()
    state.toggleMethod('POST')
    state.toggleMethod('GET')
    expect(state.filters.filterMethod).toEqual(['POST', 'GET'])
    state.toggleMethod('POST')
    expect(state.filters.filterMethod).toEqual(['GET'])
    state.choosePreset('/api/')
    state.filters.filterStatus = '3'
    expect(state.active.value).toBe(true)
    state.reset()
    expect({ ...state.filters }).toEqual(emptyFilters())
    expect(state.active.value).toBe(false)
  })
})

describe('search in headers and bodies, host, type and size', () => {
  const full = {
    id: 'f',
    url: 'https://api.test/a',
    host: 'api.test',
    path: '/a',
    method: 'POST',
    status_code: 200,
    content_type: 'application/json; charset=utf-8',
    request_headers: { Authorization: ['Bearer Secret-Token'] },
    request_body: '{"user":"alice"}',
    response_headers: { 'X-Trace': ['t-1'] },
    response_body: 'x'.repeat(2000),
  }
  const summary = {
    id: 's',
    url: 'https://cdn.test/b.png',
    host: 'cdn.test',
    path: '/b.png',
    method: 'GET',
    status_code: 200,
    content_type: 'image/png',
    response_body_size: 50,
  }
  const filters = (over) => ({ ...emptyFilters(), ...over })

  test.each([
    ['the written search ignores headers and bodies', { searchText: 'alice' }, full, false],
    ['switched on it finds a body', { searchText: 'ALICE', searchDeep: true }, full, true],
    ['and a header, by expression', { searchText: 'bearer \\w+-token', searchDeep: true }, full, true],
    ['and still the URL', { searchText: 'api.test', searchDeep: true }, full, true],
    ['host filter', { filterHost: 'API' }, full, true],
    ['host filter miss', { filterHost: 'cdn' }, full, false],
    ['type filter', { filterType: 'json' }, full, true],
    ['type filter miss', { filterType: 'image/' }, full, false],
    ['size filter on a full record', { filterSize: '1024' }, full, true],
    ['size filter on a summary', { filterSize: '1024' }, summary, false],
    ['summaries take the size they carry', { filterSize: '' }, summary, true],
    [
      'a body cut in the record still counts its whole size',
      { filterSize: String(2 * 1048576) },
      { ...summary, response_body_size: 1048592, response_body_wire_size: 900000, response_body_decoded_size: 3 * 1048576 },
      true,
    ],
  ])('%s', (_, over, row, shown) => {
    expect(createRowFilter(filters(over))(row)).toBe(shown)
  })

  test('summaries are found through the ids the server gave', () => {
    const deep = filters({ searchText: 'token', searchDeep: true })
    expect(createRowFilter(deep, new Set(['s']))(summary)).toBe(true)
    expect(createRowFilter(deep, new Set())(summary)).toBe(false)
    expect(filtersActive(filters({ filterSize: '1024' }))).toBe(true)
    expect(filtersActive(filters({ searchDeep: true }))).toBe(false)
  })
})
