// The power lights' bins and light list, shared by their compute and fragment shaders.

struct Light {
    vec4 place;  // position, reach
    vec4 colour; // light, source size squared
};
layout(std430, set = 0, binding = 8) buffer Lights {
    uint draw[4]; // the indirect draw: vertices, instances, first vertex, first instance
    uint count;
    uint unused[3];
    Light lights[64];
};
