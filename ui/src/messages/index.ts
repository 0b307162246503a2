// The language choice, the effective language and its table. Screens read the table at
// draw time through useMessages, which redraws them when the language changes.
import { useSyncExternalStore } from "react";
import { displayText } from "../backend/bridge";
import { setLanguage, type Language } from "../backend/commands";
import { en, type Messages } from "./en";
import { pt } from "./pt";

export type LanguageChoice = Language | "system";

export const STORAGE_KEY = "language";
export const TABLES: Record<Language, Messages> = { en, "pt-BR": pt };

export function readChoice(): LanguageChoice {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(STORAGE_KEY);
  } catch {
    stored = null;
  }
  return stored === "en" || stored === "pt-BR" || stored === "system" ? stored : "system";
}

export function resolveLanguage(choice: LanguageChoice, browserTag: string): Language {
  if (choice !== "system") return choice;
  return browserTag.toLowerCase().startsWith("pt") ? "pt-BR" : "en";
}

function browserLanguage(): string {
  return typeof navigator !== "undefined" && typeof navigator.language === "string" ? navigator.language : "";
}

let choice: LanguageChoice = "system";
let language: Language = "en";
const listeners = new Set<() => void>();

function apply(): void {
  language = resolveLanguage(choice, browserLanguage());
  document.documentElement.lang = language;
  setLanguage(language).catch((e) => console.error("Failed to set the language:", displayText(e)));
}

// At page load, before the first draw.
export function initLanguage(): void {
  choice = readChoice();
  apply();
}

export function changeLanguage(next: LanguageChoice): void {
  choice = next;
  try {
    window.localStorage.setItem(STORAGE_KEY, next);
  } catch {
    // A storage that cannot be written keeps the choice for this page only.
  }
  apply();
  for (const listener of [...listeners]) listener();
}

export function currentChoice(): LanguageChoice {
  return choice;
}

export function currentLanguage(): Language {
  return language;
}

export function messages(): Messages {
  return TABLES[language];
}

export function subscribeLanguage(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function useMessages(): Messages {
  return useSyncExternalStore(subscribeLanguage, messages);
}

export type { Messages };
