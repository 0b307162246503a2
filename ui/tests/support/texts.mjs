// The texts a user clicks on the way to a screen, in each of the page's languages.

export const CLICKS = {
  en: {
    thisDevice: "This device",
    general: "General",
    controlOthers: "Control others",
    beControlled: "Be controlled",
    clipboard: "Clipboard",
    privacyPolicy: "Privacy policy",
    back: "Back",
    add: "Add",
    advanced: "Advanced",
    onScreenTrackpad: "On-screen trackpad",
    useTrackpad: "Use on-screen trackpad",
    buttons: "Buttons",
    dismiss: "Dismiss",
  },
  "pt-BR": {
    thisDevice: "Este dispositivo",
    general: "Geral",
    controlOthers: "Controlar outros",
    beControlled: "Ser controlado",
    clipboard: "Área de transferência",
    privacyPolicy: "Política de privacidade",
    back: "Voltar",
    add: "Adicionar",
    advanced: "Avançado",
    onScreenTrackpad: "Trackpad na tela",
    useTrackpad: "Usar o trackpad na tela",
    buttons: "Botões",
    dismiss: "Dispensar",
  },
};

export async function clicksOf(page) {
  const lang = await page.evaluate(() => document.documentElement.lang);
  const texts = CLICKS[lang];
  if (!texts) throw new Error(`No texts for the page's language "${lang}"`);
  return texts;
}

