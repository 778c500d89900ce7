// The product's logo, one source for every picture of it: the logo image of the pages (mark beside the name) and the
// default window icon (the mark alone). Drawn in a 100 x 100 box: two rounded diamonds, yellow behind orange.

const YELLOW = "#f7c855";
const ORANGE_LIGHT = "#F7B952";
const ORANGE = "#D78829";

function markShapes(idPrefix) {
  return `
    <defs>
      <linearGradient id="${idPrefix}-orange" x1="0" y1="0" x2="1" y2="1">
        <stop offset="0" stop-color="${ORANGE_LIGHT}"/>
        <stop offset="1" stop-color="${ORANGE}"/>
      </linearGradient>
    </defs>
    <rect x="15" y="15" width="50" height="50" rx="11" transform="rotate(45 40 40)" fill="${YELLOW}"/>
    <rect x="35" y="35" width="50" height="50" rx="11" transform="rotate(45 60 60)" fill="url(#${idPrefix}-orange)"/>`;
}

/** The mark alone, as a square SVG of `size` pixels on a transparent background. */
export function markSvg(size) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 100 100">${markShapes("mark")}
</svg>`;
}

export const LOGO_WIDTH = 362;
export const LOGO_HEIGHT = 180;
export const LOGO_FONT_FAMILY = "League Spartan";

/** The logo: the mark beside the product name in black, 362 x 180. */
export function logoSvg() {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${LOGO_WIDTH}" height="${LOGO_HEIGHT}" viewBox="0 0 ${LOGO_WIDTH} ${LOGO_HEIGHT}">
  <g transform="translate(8 30) scale(1.2)">${markShapes("logo")}
  </g>
  <g font-family="${LOGO_FONT_FAMILY}" font-weight="700" fill="#222222">
    <text x="140" y="86" font-size="50">Bravik</text>
    <text x="141" y="124" font-size="27">Print Helper</text>
  </g>
</svg>`;
}
