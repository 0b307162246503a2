// The privacy policy in each language the page speaks (drawn by the privacy-policy dialog;
// see privacy.ts for the marks).
import type { Language } from "../backend/commands";

const en = `# Privacy policy

Quorbel shares audio, keyboard and mouse input and the clipboard between the devices on your own local network. **What it handles stays on those devices.** It has no account, sends nothing to us or to anyone else, and shows no advertising.

## What it handles

- **Audio** that you choose to send, streamed directly to the device you picked.
- **Keyboard and mouse input** while you control another device, or while a device you allowed controls this one.
- **Clipboard content** (text and images) while clipboard sharing is on, passed only to the devices linked with this one.
- **Device names, addresses and device ids**, announced on the local network so that your devices can find each other.

## What it keeps

- Your settings on this device: streams, canvas layout, saved and allowed devices, hotkeys.
- A device key that identifies this device when you pair it. It never leaves this device; other devices see only its device id.

Nothing of what you send, type or copy is recorded.

## Who can control this device

Only a device you allowed after checking that both show the same pairing code. You can remove it at any time under **Allowed devices**, and turning off **Be controlled** stops all remote control.

## Your choices

Every kind of sharing is off until you turn it on, and you can turn each one off again in this device's settings.`;

const pt = `# Política de privacidade

O Quorbel compartilha áudio, teclado, mouse e a área de transferência entre os dispositivos da sua própria rede local. **O que ele processa fica nesses dispositivos.** Ele não tem conta, não envia nada para nós nem para ninguém e não exibe publicidade.

## O que ele processa

- **Áudio** que você escolhe enviar, transmitido diretamente ao dispositivo que você escolheu.
- **Entrada de teclado e mouse** enquanto você controla outro dispositivo, ou enquanto um dispositivo que você permitiu controla este.
- **Conteúdo da área de transferência** (texto e imagens) enquanto o compartilhamento está ligado, passado apenas aos dispositivos ligados a este.
- **Nomes, endereços e IDs de dispositivos**, anunciados na rede local para que seus dispositivos se encontrem.

## O que ele guarda

- Suas configurações neste dispositivo: transmissões, disposição do canvas, dispositivos salvos e permitidos, atalhos.
- Uma chave que identifica este dispositivo no pareamento. Ela nunca sai deste dispositivo; os outros veem apenas o ID dele.

Nada do que você envia, digita ou copia é gravado.

## Quem pode controlar este dispositivo

Apenas um dispositivo que você permitiu depois de conferir que os dois mostram o mesmo código de pareamento. Você pode removê-lo a qualquer momento em **Dispositivos permitidos**, e desligar **Ser controlado** encerra todo controle remoto.

## Suas escolhas

Cada tipo de compartilhamento fica desligado até você ligá-lo, e você pode desligar cada um de novo nas configurações deste dispositivo.`;

export const POLICY_TEXT: Record<Language, string> = { en, "pt-BR": pt };
