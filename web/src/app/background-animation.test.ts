import { describe, expect, it } from "vitest";
import { CREAM, makeBackgroundAnimation, MIDDLE } from "./background-animation";

type Shape = { ty: string; it?: Shape[]; g?: { p: number; k: { k: number[] } } };

function gradientStops(shapes: Shape[]): number[][] {
  const found: number[][] = [];
  for (const shape of shapes) {
    if (shape.ty === "gf" && shape.g) {
      const raw = shape.g.k.k;
      for (let i = 0; i < shape.g.p; i++) found.push(raw.slice(i * 4 + 1, i * 4 + 4));
    }
    if (shape.it) found.push(...gradientStops(shape.it));
  }
  return found;
}

describe("background animation", () => {
  it("is 1366 x 768 at 29.97 frames per second for frames 0 to 600", () => {
    const animation = makeBackgroundAnimation();
    expect([animation.w, animation.h, animation.fr, animation.ip, animation.op]).toEqual([1366, 768, 29.97, 0, 600]);
    expect(JSON.parse(JSON.stringify(animation))).toEqual(animation);
  });

  it("has three shape layers, each filled from cream through the middle tone to white", () => {
    const { layers } = makeBackgroundAnimation();
    expect(layers.map((l) => l.ty)).toEqual([4, 4, 4]);
    for (const layer of layers) {
      expect([layer.ip, layer.op]).toEqual([0, 600]);
      expect(gradientStops(layer.shapes as Shape[])).toEqual([CREAM, MIDDLE, [1, 1, 1]]);
    }
    expect(CREAM).toEqual([0.996, 0.949, 0.871]);
    expect(MIDDLE).toEqual([0.998, 0.975, 0.935]);
  });
});
