// The full path's effects: ambient occlusion, bloom, god rays from the sun
// disc and a vignette. Their code is fetched only where they are drawn
// (never on the reduced path of phones, small windows and software
// renderers).

import { useThree } from "@react-three/fiber";
import { Bloom, EffectComposer, GodRays, N8AO, Vignette } from "@react-three/postprocessing";
import { useEffect } from "react";
import type { Mesh } from "three";

export default function Effects({ sun }: { sun: Mesh }) {
  const invalidate = useThree((s) => s.invalidate);
  // From now on the effects draw the frames: draw one with them.
  useEffect(() => invalidate(), [invalidate]);
  return (
    <EffectComposer multisampling={0}>
      <N8AO aoRadius={2} intensity={1.5} />
      <Bloom intensity={0.6} luminanceThreshold={0.8} mipmapBlur />
      <GodRays sun={sun} samples={30} density={0.9} decay={0.92} weight={0.3} exposure={0.4} />
      <Vignette offset={0.3} darkness={0.5} />
    </EffectComposer>
  );
}
