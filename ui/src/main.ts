// all.css already declares the older family names (Font Awesome 5, FontAwesome) on the same files.
import '@fortawesome/fontawesome-free/css/all.css'
import './shell/global.css'
import './settings/theme.css'

import { createApp } from 'vue'
import App from './App.vue'
import { getCurrentWindow } from './bridge'
import { routeAlertsToDialog } from './bridge/dialog'
import { createMessageService } from './shell/i18n'
import { initialLocale } from './shell/locale'
import en from './shell/messages/en'
import zh from './shell/messages/zh'
import { loadView } from './shell/views'

const messages = createMessageService({ zh, en }, initialLocale(), 'en')

routeAlertsToDialog()

// No browser menu in any window. Capturing at the window runs before any view's own
// handler, so a view that stops the event cannot let a menu through.
window.addEventListener('contextmenu', (event) => event.preventDefault(), { capture: true })

// The page mounts with its view in place. Should the view fail to load, the page still
// mounts and hosts its toasts; the root component tries once more and reports the failure.
void loadView(getCurrentWindow().label)
  .catch(() => undefined)
  .finally(() => createApp(App).use(messages).mount('#app'))
