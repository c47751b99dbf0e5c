// Small line icons for symbol-only buttons; they take the text colour and hide from readers
// (the button's label names it).
const svg = (path: React.ReactNode) => (
  <svg width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" aria-hidden>
    {path}
  </svg>
);

export const CopyIcon = () =>
  svg(
    <>
      <rect x="5.5" y="5.5" width="8" height="8" rx="1.5" />
      <path d="M10.5 5.5V3.8A1.3 1.3 0 0 0 9.2 2.5H3.8A1.3 1.3 0 0 0 2.5 3.8v5.4a1.3 1.3 0 0 0 1.3 1.3h1.7" />
    </>,
  );

export const CheckIcon = () => svg(<path d="M3 8.5l3.2 3L13 4.5" />);

export const EyeIcon = () =>
  svg(
    <>
      <path d="M1.5 8s2.4-4.5 6.5-4.5S14.5 8 14.5 8s-2.4 4.5-6.5 4.5S1.5 8 1.5 8z" />
      <circle cx="8" cy="8" r="2" />
    </>,
  );

export const EyeOffIcon = () =>
  svg(
    <>
      <path d="M2 2l12 12" />
      <path d="M6.3 4a6.9 6.9 0 0 1 1.7-.5c4.1 0 6.5 4.5 6.5 4.5a12 12 0 0 1-1.9 2.4M4 5.3A12 12 0 0 0 1.5 8s2.4 4.5 6.5 4.5a6.6 6.6 0 0 0 3-.7" />
    </>,
  );

export const RunIcon = () =>
  svg(
    <>
      <rect x="1.5" y="2.5" width="13" height="11" rx="1.5" />
      <path d="M4.5 6.5l2 1.7-2 1.8M8 10.5h3.5" />
    </>,
  );

export const MoreIcon = () =>
  svg(
    <>
      <circle cx="3.5" cy="8" r="0.6" fill="currentColor" />
      <circle cx="8" cy="8" r="0.6" fill="currentColor" />
      <circle cx="12.5" cy="8" r="0.6" fill="currentColor" />
    </>,
  );

export const PinIcon = () => svg(<path d="M6 2.5h4M6.8 2.5v4L4.5 9.5h7L9.2 6.5v-4M8 9.5v4" />);
