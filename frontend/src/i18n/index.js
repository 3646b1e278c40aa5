import { createI18n } from 'vue-i18n'
import zh from './zh.js'
import en from './en.js'

export const LOCALE_KEY = 'zrs-manage.locale'

function initial_locale() {
  try {
    const saved = localStorage.getItem(LOCALE_KEY)
    if (saved === 'en' || saved === 'zh') return saved
  } catch {
    // storage unavailable: stay with the default
  }
  return 'zh'
}

export const i18n = createI18n({
  legacy: false,
  locale: initial_locale(),
  fallbackLocale: 'zh',
  messages: { zh, en },
})

export function set_locale(locale) {
  i18n.global.locale.value = locale
  document.documentElement.lang = locale === 'zh' ? 'zh-CN' : 'en'
  try {
    localStorage.setItem(LOCALE_KEY, locale)
  } catch {
    // ignore
  }
}
