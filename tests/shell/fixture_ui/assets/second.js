export function mark(root) {
  root.textContent = 'fixture page';
  root.dataset.imported = 'yes';
}
