// Markup, scripts and style sheets pretty-printed and highlighted, by two well-kept libraries.
import hljs from 'highlight.js/lib/core'
import css from 'highlight.js/lib/languages/css'
import javascript from 'highlight.js/lib/languages/javascript'
import xml from 'highlight.js/lib/languages/xml'
import beautify from 'js-beautify'
import { mediaType } from './bodyViews.js'

hljs.registerLanguage('xml', xml)
hljs.registerLanguage('javascript', javascript)
hljs.registerLanguage('css', css)

// Larger bodies stay plain text: formatting them would hold up the page.
export const CODE_VIEW_LIMIT = 256 * 1024

const JS_TYPES = new Set([
  'application/javascript',
  'text/javascript',
  'application/x-javascript',
  'application/ecmascript',
  'text/ecmascript',
])

/** 'html', 'xml', 'javascript', 'css' or '' for a Content-Type. */
export function codeLanguage(contentType) {
  const type = mediaType(contentType)
  if (type === 'text/html' || type === 'application/xhtml+xml') return 'html'
  if (type === 'text/xml' || type === 'application/xml' || type.endsWith('+xml')) return 'xml'
  if (JS_TYPES.has(type)) return 'javascript'
  if (type === 'text/css') return 'css'
  return ''
}

const FORMAT_OPTIONS = { indent_size: 2, wrap_line_length: 0, max_preserve_newlines: 2 }

export function prettyPrint(text, language) {
  if (language === 'javascript') return beautify.js(text, FORMAT_OPTIONS)
  if (language === 'css') return beautify.css(text, FORMAT_OPTIONS)
  return beautify.html(text, FORMAT_OPTIONS)
}

/** Highlighted markup of `text`: the library escapes the text itself, only its own spans are markup. */
export function highlight(text, language) {
  return hljs.highlight(text, { language: language === 'html' ? 'xml' : language, ignoreIllegals: true }).value
}
