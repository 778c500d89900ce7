// The background animation, made here as Lottie JSON data: a 1366 x 768 scene at 29.97 frames per second, 600
// frames long, with a backdrop gradient and two soft shapes at the bottom-left and top-right corners, each filled with
// a gradient from pale cream to white.

export const WIDTH = 1366;
export const HEIGHT = 768;
export const FRAME_RATE = 29.97;
export const LAST_FRAME = 600;

export const CREAM: [number, number, number] = [0.996, 0.949, 0.871];
export const MIDDLE: [number, number, number] = [0.998, 0.975, 0.935];
export const WHITE: [number, number, number] = [1, 1, 1];

type Vec = [number, number];

// Gradient stops as Lottie keeps them: offset, r, g, b for each of the three colour stops.
const stops = [0, ...CREAM, 0.5, ...MIDDLE, 1, ...WHITE];

const still = <T>(k: T) => ({ a: 0, k });

function keyframes(values: number[][], period: number) {
  const ease = { i: { x: [0.5], y: [1] }, o: { x: [0.5], y: [0] } };
  return {
    a: 1,
    k: values.map((s, i) => ({ t: (i * period) / (values.length - 1), s, ...(i < values.length - 1 ? ease : {}) })),
  };
}

function gradientFill(start: Vec, end: Vec) {
  return {
    ty: "gf",
    nm: "Gradient",
    o: still(100),
    r: 1,
    t: 1,
    s: still(start),
    e: still(end),
    g: { p: 3, k: still(stops) },
  };
}

function ellipseLayer(index: number, name: string, centre: Vec, size: Vec, drift: Vec, fillFrom: Vec, fillTo: Vec) {
  const [x, y] = centre;
  return {
    ddd: 0,
    ind: index,
    ty: 4,
    nm: name,
    sr: 1,
    ks: {
      o: still(100),
      r: keyframes([[0], [12], [0]], LAST_FRAME),
      p: keyframes(
        [
          [x, y, 0],
          [x + drift[0], y + drift[1], 0],
          [x, y, 0],
        ],
        LAST_FRAME,
      ),
      a: still([0, 0, 0]),
      s: keyframes(
        [
          [100, 100, 100],
          [108, 108, 100],
          [100, 100, 100],
        ],
        LAST_FRAME,
      ),
    },
    ao: 0,
    shapes: [
      {
        ty: "gr",
        nm: `${name} shape`,
        it: [
          { ty: "el", nm: "Ellipse", d: 1, s: still(size), p: still([0, 0]) },
          gradientFill(fillFrom, fillTo),
          { ty: "tr", p: still([0, 0]), a: still([0, 0]), s: still([100, 100]), r: still(0), o: still(100) },
        ],
      },
    ],
    ip: 0,
    op: LAST_FRAME,
    st: 0,
    bm: 0,
  };
}

function backdropLayer(index: number) {
  return {
    ddd: 0,
    ind: index,
    ty: 4,
    nm: "Backdrop",
    sr: 1,
    ks: {
      o: still(100),
      r: still(0),
      p: still([WIDTH / 2, HEIGHT / 2, 0]),
      a: still([0, 0, 0]),
      s: still([100, 100, 100]),
    },
    ao: 0,
    shapes: [
      {
        ty: "gr",
        nm: "Backdrop shape",
        it: [
          { ty: "rc", nm: "Rectangle", d: 1, s: still([WIDTH, HEIGHT]), p: still([0, 0]), r: still(0) },
          gradientFill([-WIDTH / 2, HEIGHT / 2], [WIDTH / 2, -HEIGHT / 2]),
          { ty: "tr", p: still([0, 0]), a: still([0, 0]), s: still([100, 100]), r: still(0), o: still(100) },
        ],
      },
    ],
    ip: 0,
    op: LAST_FRAME,
    st: 0,
    bm: 0,
  };
}

export function makeBackgroundAnimation() {
  return {
    v: "5.7.4",
    fr: FRAME_RATE,
    ip: 0,
    op: LAST_FRAME,
    w: WIDTH,
    h: HEIGHT,
    nm: "Background",
    ddd: 0,
    assets: [],
    // Lottie draws the first layer on top.
    layers: [
      ellipseLayer(1, "Top right", [WIDTH, 0], [760, 620], [-40, 30], [-380, 310], [380, -310]),
      ellipseLayer(2, "Bottom left", [0, HEIGHT], [820, 660], [40, -30], [-410, 330], [410, -330]),
      backdropLayer(3),
    ],
    markers: [],
  };
}
