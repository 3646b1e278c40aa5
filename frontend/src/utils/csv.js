// CSV export of table rows (RFC 4180: CRLF line ends, fields with a comma,
// a quote or a line end are quoted, quotes doubled).
//
// A cell that begins with =, +, -, @, TAB or CR would be read as a formula by
// spreadsheet programs; such cells get a leading apostrophe.

const FORMULA_START = /^[=+\-@\t\r]/

export function csv_cell(value) {
  if (value === null || value === undefined) return ''
  let text = typeof value === 'string' ? value : String(value)
  if (typeof value === 'string' && FORMULA_START.test(text)) text = "'" + text
  if (/[",\r\n]/.test(text)) text = '"' + text.replace(/"/g, '""') + '"'
  return text
}

// columns: [{ key, title, format? }]; rows: array of objects.
export function to_csv(rows, columns) {
  const lines = [columns.map((c) => csv_cell(c.title)).join(',')]
  for (const row of rows) {
    lines.push(
      columns.map((c) => csv_cell(c.format ? c.format(row[c.key], row) : row[c.key])).join(','),
    )
  }
  return lines.join('\r\n') + '\r\n'
}

// Offers the text as a file. The byte order mark lets spreadsheet programs
// read the Chinese headers as UTF-8.
export function download_csv(filename, text) {
  const blob = new Blob(['\ufeff', text], { type: 'text/csv;charset=utf-8' })
  const url = URL.createObjectURL(blob)
  const a = document.createElement('a')
  a.href = url
  a.download = filename
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 1000)
}
