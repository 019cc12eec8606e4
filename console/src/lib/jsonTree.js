// The pieces of text the JSON tree shows for one parsed value. Everything is plain text;
// the component renders it as text, so markup inside keys or strings stays inert.

export function nodeKind(value) {
  if (value === null) return 'null'
  if (Array.isArray(value)) return 'array'
  return typeof value // 'boolean', 'number', 'string' or 'object'
}

export function isBranch(value) {
  const kind = nodeKind(value)
  return kind === 'array' || kind === 'object'
}

export function scalarText(value) {
  return typeof value === 'string' ? JSON.stringify(value) : String(value)
}

/** "[ ]" / "{ }" for empty containers, else null. */
export function emptyText(value) {
  if (Array.isArray(value)) return value.length ? null : '[ ]'
  return Object.keys(value).length ? null : '{ }'
}

/** Shown between the node's own brackets while it is collapsed. */
export function collapsedSummary(value) {
  return Array.isArray(value) ? value.length + ' items' : Object.keys(value).length + ' keys'
}

export function brackets(value) {
  return Array.isArray(value) ? ['[', ']'] : ['{', '}']
}

/** Children with their key label (objects) and the separator that follows them. */
export function children(value) {
  if (Array.isArray(value)) {
    return value.map((item, i) => ({ key: null, value: item, separator: i < value.length - 1 ? ',' : '' }))
  }
  return Object.entries(value).map(([key, item]) => ({ key: JSON.stringify(key), value: item, separator: ',' }))
}

// Lines of the tree are 18 px high (12 px text at 1.5); placeholders of undrawn parts use it.
export const LINE_PX = 18
/**
 * Children drawn together, the first group at once and the others as they come into view: at
 * most CHILD_GROUP of them, and no more than GROUP_LINES lines but for a single larger child.
 */
export const CHILD_GROUP = 100
export const GROUP_LINES = 150

const lineCache = new WeakMap()

/** Lines a value takes fully expanded: an estimate of its height before it is drawn. */
export function lineCount(value) {
  if (!isBranch(value)) return 1
  const cached = lineCache.get(value)
  if (cached !== undefined) return cached
  const items = Array.isArray(value) ? value : Object.values(value)
  let lines = items.length ? 2 : 1
  for (const item of items) lines += lineCount(item)
  lineCache.set(value, lines)
  return lines
}

/** Children in groups (see CHILD_GROUP), each with the height it takes expanded. */
export function childGroups(value) {
  const groups = []
  let group = null
  let lines = 0
  children(value).forEach((child, index) => {
    const childLines = lineCount(child.value)
    if (!group || group.items.length >= CHILD_GROUP || lines + childLines > GROUP_LINES) {
      group = { start: index, items: [], height: 0 }
      groups.push(group)
      lines = 0
    }
    group.items.push({ ...child, index })
    lines += childLines
    group.height = lines * LINE_PX
  })
  return groups
}

/** Path of a node's child: indices of children from the root, joined with ".". */
export function childPath(path, index) {
  return path === '' ? String(index) : path + '.' + index
}

/** The index of the child of `path` on the way to `target`, or -1 when `target` is not below it. */
export function stepToward(path, target) {
  if (target == null || target === path) return -1
  const prefix = path === '' ? '' : path + '.'
  if (!target.startsWith(prefix)) return -1
  return Number.parseInt(target.slice(prefix.length), 10)
}

export const MAX_MATCHES = 10000

/**
 * Paths of the nodes whose key or scalar text contains `query` (case ignored), in document
 * order; at most MAX_MATCHES.
 */
export function findMatches(root, query) {
  const needle = (query || '').toLowerCase()
  if (!needle) return []
  const found = []
  const visit = (value, path) => {
    if (found.length >= MAX_MATCHES) return
    if (!isBranch(value)) {
      if (scalarText(value).toLowerCase().includes(needle)) found.push(path)
      return
    }
    children(value).forEach((child, i) => {
      const at = childPath(path, i)
      if (child.key !== null && child.key.toLowerCase().includes(needle) && found.length < MAX_MATCHES) {
        found.push(at)
        if (!isBranch(child.value)) return // one match per line
      }
      visit(child.value, at)
    })
  }
  visit(root, '')
  return found
}

/** Text of a long plain body in pieces cut at line breaks, each with an estimate of its height. */
export function textPieces(text, pieceSize = 32768, charsPerLine = 160) {
  const pieces = []
  for (let start = 0; start < text.length;) {
    let end = Math.min(text.length, start + pieceSize)
    if (end < text.length) {
      const lineEnd = text.lastIndexOf('\n', end)
      if (lineEnd > start) end = lineEnd + 1
    }
    const piece = text.slice(start, end)
    let lines = 0
    for (const line of piece.split('\n')) lines += Math.max(1, Math.ceil(line.length / charsPerLine))
    pieces.push({ start, text: piece, height: lines * LINE_PX })
    start = end
  }
  return pieces
}
