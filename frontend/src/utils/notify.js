import { ElMessage, ElMessageBox } from 'element-plus'
import { i18n } from '../i18n/index.js'

// The service's own `message` is shown exactly as it came.
export function notify_ok(res) {
  if (res && res.message) ElMessage({ type: 'success', message: res.message, showClose: true })
}

export function notify_error(e) {
  if (!e) return
  if (e.status === 401 && !e.own_401) return // the sign-in page says it
  const t = i18n.global.t
  const message = e.status === 0 ? t('errors.network', { msg: e.message }) : e.message
  ElMessage({
    type: e.status === 403 ? 'warning' : 'error',
    message,
    showClose: true,
    duration: 6000,
    grouping: true,
  })
}

// Resolves true when the person confirmed.
export async function confirm_delete(what) {
  const t = i18n.global.t
  try {
    await ElMessageBox.confirm(t('common.confirmDelete', { what }), t('common.confirmTitle'), {
      type: 'warning',
      confirmButtonText: t('common.delete'),
      cancelButtonText: t('common.cancel'),
      confirmButtonClass: 'el-button--danger',
    })
    return true
  } catch {
    return false
  }
}

export async function copy_text(text) {
  const t = i18n.global.t
  try {
    await navigator.clipboard.writeText(text)
    ElMessage({ type: 'success', message: t('common.copied') })
  } catch {
    // Clipboard access needs a secure context; fall back to a selection.
    const area = document.createElement('textarea')
    area.value = text
    area.setAttribute('readonly', '')
    area.style.position = 'fixed'
    area.style.opacity = '0'
    document.body.appendChild(area)
    area.select()
    let ok = false
    try {
      ok = document.execCommand('copy')
    } catch {
      ok = false
    }
    area.remove()
    ElMessage({ type: ok ? 'success' : 'warning', message: t(ok ? 'common.copied' : 'common.copyFailed') })
  }
}
