// The recogniser that hotwords bias, and the model the program runs with while a choice made
// in this window waits for the next start. The settings page lives as long as the program,
// so this state ends with it, as the wait does.
import { reactive } from 'vue'
import { relaunch } from '@/bridge'
import type { MessageService } from '@/shell/i18n'

export const CONTEXTUAL_MODEL = 'ParaformerChineseContextual'

export interface ModelEntry {
  modelType: string
  displayName: string
  isDownloaded: boolean
}

/** The model's name in the page's language; a type the catalogues do not know keeps the program's name. */
export function modelName(messages: MessageService, entry: Pick<ModelEntry, 'modelType' | 'displayName'>): string {
  const key = `settings.model_names.${entry.modelType}`
  return messages.te(key) ? messages.t(key) : entry.displayName || entry.modelType
}

/**
 * `running`: the model type stored before the first change of this run; `chosen`: the latest
 * choice of this run. Both null while nothing changed. The program answers the loaded model
 * only, so the choice made here is kept here until the restart.
 */
export const modelChoice = reactive<{ running: string | null; chosen: string | null }>({ running: null, chosen: null })

/** Notes a successful change from `previous` to `chosen`: the first one names what still runs. */
export function noteModelChange(previous: string, chosen: string): void {
  if (modelChoice.running === null) modelChoice.running = previous
  modelChoice.chosen = chosen
}

/** The stored choice, given the model the program has loaded. */
export const storedModel = (loaded: string): string => modelChoice.chosen ?? loaded

/** The model that the engine runs with, given the stored choice. */
export const runningModel = (selected: string): string => modelChoice.running ?? selected

/** Whether the program must start again for the stored choice to be used. */
export const restartPending = (selected: string): boolean => runningModel(selected) !== selected

/** Starts the program again; false when that failed. */
export async function restartProgram(): Promise<boolean> {
  try {
    await relaunch()
    return true
  } catch (err) {
    console.error('重启应用失败:', err)
    return false
  }
}
