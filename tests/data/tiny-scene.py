# Blender's Python: saves a tiny scene (a cube, a camera and a sun, 32x24,
# Cycles on the CPU, 4 samples, no denoising, frames 1 to 10) to the path
# after "--". Rendering one of its frames takes a few seconds on any CPU.
#   blender -b --factory-startup --python tiny-scene.py -- out.blend
import bpy, sys
out = sys.argv[sys.argv.index("--") + 1]
bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.render.engine = 'CYCLES'
scene.cycles.device = 'CPU'
scene.cycles.samples = 4
scene.cycles.use_denoising = False
scene.render.resolution_x = 32
scene.render.resolution_y = 24
scene.render.resolution_percentage = 100
scene.frame_start = 1
scene.frame_end = 10
bpy.ops.mesh.primitive_cube_add(size=2)
cam = bpy.data.objects.new("camera", bpy.data.cameras.new("camera"))
scene.collection.objects.link(cam)
cam.location = (5, -5, 4)
cam.rotation_euler = (1.1, 0, 0.785)
scene.camera = cam
sun = bpy.data.objects.new("sun", bpy.data.lights.new("sun", type='SUN'))
scene.collection.objects.link(sun)
bpy.ops.wm.save_as_mainfile(filepath=out)
