#!/usr/bin/env python3
"""Writes the model folders of a HOME as the start-up and memory benchmarks load them.

usage: realistic_models.py HOME

The folders of the three models the program loads at start (the Chinese recogniser,
punctuation and VAD), each file of the byte size of the published one (tests/fixtures/make_models.py
--home --exact-sizes). The three ONNX files carry their size as weights of the published
architectures, as the published files do: dynamically quantised MatMuls (uint8 weights, the
pattern ONNX Runtime fuses and packs), fp32 depthwise convolutions, biases and embedding
tables, every one of them on the path to an output so that the session keeps it as a weight.
The last bytes up to the published size are a few embedding rows more and the model's doc string.

What the models answer stays what the test fixtures answer (the recogniser cycles through its
pattern, the punctuation marks from its table, the VAD's speech from the loudest feature): the
weights' share of an output is small enough not to change it.
"""
import os
import sys

import numpy as np
from onnx import TensorProto, helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import make_models as m  # noqa: E402

# Paraformer-large: SANM encoder of 50 blocks over 560-wide LFR features, 16 decoder blocks,
# a CIF predictor, hidden 512, feed-forward 2048, FSMN memory of 11 frames.
PARAFORMER = {"encoder_blocks": 50, "decoder_blocks": 16, "hidden": 512, "ffn": 2048, "fsmn": 11, "features": 560}
# CT-Transformer: embedding of its 272727 words, 4 SANM blocks of width 256, feed-forward 1024.
PUNCTUATION = {"vocab": 272727, "blocks": 4, "hidden": 256, "ffn": 1024, "fsmn": 11}
# FSMN VAD: 400 → 140 → 250, 4 FSMN blocks (250 → 128, memory of 20 frames, 128 → 250), 250 → 140 → 248.
VAD = {"features": 400, "affine": 140, "linear": 250, "proj": 128, "blocks": 4, "lorder": 20}


class Graph:
    """Nodes and initializers of one model, with the layers its published architecture uses."""

    def __init__(self, seed):
        self.nodes = []
        self.inits = []
        self.rng = np.random.default_rng(seed)
        self.count = 0

    def name(self, stem):
        self.count += 1
        return f"{stem}_{self.count}"

    def node(self, op, inputs, outputs=None, **attrs):
        outputs = outputs or [self.name(op.lower())]
        self.nodes.append(helper.make_node(op, inputs, outputs, **attrs))
        return outputs[0]

    def init(self, stem, array):
        name = self.name(stem)
        self.inits.append(m.const(name, array))
        return name

    def floats(self, stem, shape, scale):
        return self.init(stem, (self.rng.standard_normal(shape) * scale).astype(np.float32))

    def linear(self, x, n_in, n_out, bias=True):
        """A MatMul quantised as ONNX Runtime's dynamic quantisation writes it: uint8 weights
        with their scale and zero point, the input quantised on the fly."""
        weight = self.init("weight_quantized", self.rng.integers(0, 256, (n_in, n_out), dtype=np.uint8))
        # uint8 uniform over 0..255 has a deviation of about 74 around the zero point 128.
        w_scale = self.init("weight_scale", np.array(1.0 / (74.0 * n_in ** 0.5), dtype=np.float32))
        w_zero = self.init("weight_zero_point", np.array(128, dtype=np.uint8))
        xq, xs, xz = self.name("x_quantized"), self.name("x_scale"), self.name("x_zero_point")
        self.node("DynamicQuantizeLinear", [x], [xq, xs, xz])
        scale = self.node("Mul", [xs, w_scale])
        product = self.node("MatMulInteger", [xq, weight, xz, w_zero])
        y = self.node("Mul", [self.node("Cast", [product], to=TensorProto.FLOAT), scale])
        if bias:
            y = self.node("Add", [y, self.floats("bias", [n_out], 0.02)])
        return y

    def norm(self, x, width):
        return self.node("Add", [self.node("Mul", [x, self.init("gamma", np.ones(width, np.float32))]),
                                 self.floats("beta", [width], 0.02)])

    def fsmn(self, x, width, kernel):
        """Depthwise convolution over time of [1, T, width] (the SANM memory block)."""
        channels_first = self.node("Transpose", [x], perm=[0, 2, 1])
        w = self.floats("fsmn_weight", [width, 1, kernel], kernel ** -0.5)
        conv = self.node("Conv", [channels_first, w], group=width, kernel_shape=[kernel],
                         pads=[(kernel - 1) // 2, kernel // 2])
        return self.node("Transpose", [conv], perm=[0, 2, 1])

    def feed_forward(self, x, width, ffn):
        up = self.node("Relu", [self.linear(x, width, ffn)])
        return self.linear(up, ffn, width)

    def sanm_block(self, x, n_in, width, ffn, kernel):
        """Self-attention with memory, reduced to its weights: q, k, v from one MatMul, the
        memory over v, the output MatMul; then the feed-forward pair; residuals and norms."""
        q, k, v = self.name("q"), self.name("k"), self.name("v")
        self.node("Split", [self.linear(self.norm(x, n_in), n_in, 3 * width)], [q, k, v], axis=-1)
        attention = self.node("Mul", [self.node("Sigmoid", [self.node("Add", [q, k])]), v])
        attended = self.linear(self.node("Add", [attention, self.fsmn(v, width, kernel)]), width, width)
        h = self.node("Add", [x, attended]) if n_in == width else attended
        h = self.node("Add", [h, self.feed_forward(self.norm(h, width), width, ffn)])
        return self.node("Tanh", [h])

    def decoder_block(self, x, memory, width, ffn, kernel):
        """Paraformer decoder block: FSMN self-attention, attention over the encoder (q; k, v
        from one MatMul), feed-forward (its second MatMul without bias)."""
        h = self.node("Add", [x, self.fsmn(self.norm(x, width), width, kernel)])
        q = self.linear(self.norm(h, width), width, width)
        k, v = self.name("k"), self.name("v")
        self.node("Split", [self.linear(memory, width, 2 * width)], [k, v], axis=-1)
        attention = self.node("Mul", [self.node("Sigmoid", [self.node("Add", [q, k])]), v])
        h = self.node("Add", [h, self.linear(attention, width, width)])
        up = self.node("Relu", [self.linear(self.norm(h, width), width, ffn)])
        h = self.node("Add", [h, self.linear(up, ffn, width, bias=False)])
        return self.node("Tanh", [h])

    def rows_of(self, table_rows, positions):
        """Clamps int64 positions to the rows of a table."""
        return self.node("Min", [positions, self.init("last_row", np.array(table_rows - 1, dtype=np.int64))])

    def whisper(self, y, x, scale):
        """y + scale * x: a weight's path to an output that does not change what the output says."""
        return self.node("Add", [y, self.node("Mul", [x, self.init("whisper", np.array(scale, np.float32))])])


def serialise(graph, name, inputs, outputs, doc=""):
    onnx_graph = helper.make_graph(graph.nodes, name, inputs, outputs, initializer=graph.inits)
    model = helper.make_model(onnx_graph, opset_imports=[helper.make_opsetid("", m.OPSET)], doc_string=doc)
    model.ir_version = m.IR_VERSION
    return model.SerializeToString()


def fit(build, size, row_bytes):
    """The model `build(rows, doc)` of exactly `size` bytes: the rows of its fitting table first
    (each row_bytes), the doc string for the last bytes."""
    base = len(build(0, ""))
    if base > size:
        raise ValueError(f"the model is {base} bytes, more than {size}")
    rows = (size - base) // row_bytes
    while rows > 0 and size - len(build(rows, "")) < 8:
        rows -= 1
    data = build(rows, "")
    doc_len = size - len(data) - 3
    for _ in range(8):
        data = build(rows, "." * doc_len)
        if len(data) == size:
            m.onnx.checker.check_model(m.onnx.load_from_string(data))
            return data
        doc_len += size - len(data)
    raise ValueError(f"no doc string fits {size} bytes")


def paraformer(vocab, pattern, extra_rows, doc):
    p = PARAFORMER
    width = p["hidden"]
    g = Graph(7)
    pattern_nodes, pattern_inits = m.pattern_nodes(vocab, pattern, "p_")
    g.nodes += pattern_nodes
    g.inits += pattern_inits
    h = "speech"
    n_in = p["features"]
    for _ in range(p["encoder_blocks"]):
        h = g.sanm_block(h, n_in, width, p["ffn"], p["fsmn"])
        n_in = width
    memory = g.norm(h, width)
    # CIF predictor: a convolution over three frames and the firing weight of each frame.
    conv_in = g.node("Transpose", [memory], perm=[0, 2, 1])
    cif = g.node("Conv", [conv_in, g.floats("cif_conv", [width, width, 3], (3 * width) ** -0.5),
                          g.floats("cif_bias", [width], 0.02)], kernel_shape=[3], pads=[1, 1])
    cif = g.node("Relu", [g.node("Transpose", [cif], perm=[0, 2, 1])])
    alphas = g.node("Sigmoid", [g.linear(cif, width, 1)])
    acoustic = g.node("Mul", [memory, alphas])
    # Embeddings of the tokens (the fitting rows added on the pattern's side of the table).
    rows = len(vocab) + extra_rows
    embedded = g.node("Gather", [g.floats("embed", [rows, width], 0.02), "p_ids"], axis=0)
    h = g.node("Add", [acoustic, embedded])
    for _ in range(p["decoder_blocks"]):
        h = g.decoder_block(h, memory, width, p["ffn"], p["fsmn"])
    scores = g.linear(g.norm(h, width), width, len(vocab))
    onehot = g.node("OneHot", ["p_ids", g.init("depth", np.array([len(vocab)], np.int64)),
                               g.init("onehot_values", np.array([0.0, 1.0], np.float32))], axis=-1)
    g.whisper(onehot, scores, 1e-4 / width ** 0.5)
    g.nodes[-1].output[0] = "logits"
    g.node("Identity", ["speech_lengths"], ["token_num"])
    return serialise(g, "paraformer", m.speech_inputs(p["features"]), m.recogniser_outputs(len(vocab)), doc)


def punctuation(extra_rows, doc):
    p = PUNCTUATION
    width = p["hidden"]
    g = Graph(11)
    ids = g.node("Cast", ["inputs"], to=TensorProto.INT64)
    h = g.node("Gather", [g.floats("embed", [p["vocab"], width], 0.02), ids], axis=0)             # [1, N, 256]
    if extra_rows:
        # Position embeddings: the fitting rows.
        n = g.node("Gather", [g.node("Shape", ["inputs"]), g.init("one_i", np.array(1, np.int64))], axis=0)
        positions = g.node("Range", [g.init("zero_i", np.array(0, np.int64)), n, g.init("step", np.array(1, np.int64))])
        table = g.floats("positions", [extra_rows, width], 0.02)
        h = g.node("Add", [h, g.node("Gather", [table, g.rows_of(extra_rows, positions)], axis=0)])
    for _ in range(p["blocks"]):
        h = g.sanm_block(h, width, width, p["ffn"], p["fsmn"])
    classes = g.linear(g.norm(h, width), width, len(m.PUNC_LIST))
    # What the fixture answers: the class of each word from its table.
    known = g.rows_of(len(m.PUNC_TOKENS), ids)
    marks = g.node("Gather", [g.init("table", m.punc_table(m.PUNC_AFTER)), known], axis=0)
    g.whisper(marks, classes, 1e-4)
    g.nodes[-1].output[0] = "logits"
    inputs, outputs = m.punc_io()
    return serialise(g, "ct_transformer", inputs, outputs, doc)


def vad(extra_rows, doc):
    p = VAD
    g = Graph(13)
    h = g.node("Relu", [g.linear("speech", p["features"], p["affine"])])
    h = g.node("Relu", [g.linear(h, p["affine"], p["linear"])])
    for _ in range(p["blocks"]):
        projected = g.linear(h, p["linear"], p["proj"], bias=False)                                 # [1, T, 128]
        # The memory: a causal depthwise convolution over the last lorder frames.
        x = g.node("Unsqueeze", [g.node("Transpose", [projected], perm=[0, 2, 1]),
                                 g.init("axis3", np.array([3], np.int64))])                         # [1, 128, T, 1]
        w = g.floats("fsmn_weight", [p["proj"], 1, p["lorder"], 1], p["lorder"] ** -0.5)
        conv = g.node("Conv", [x, w], group=p["proj"], kernel_shape=[p["lorder"], 1], pads=[p["lorder"] - 1, 0, 0, 0])
        memory = g.node("Transpose", [g.node("Squeeze", [conv, g.init("axis3", np.array([3], np.int64))])],
                        perm=[0, 2, 1])
        h = g.node("Relu", [g.linear(g.node("Add", [projected, memory]), p["proj"], p["linear"])])
    h = g.node("Relu", [g.linear(h, p["linear"], p["affine"])])
    out = g.node("Tanh", [g.linear(h, p["affine"], m.VAD_CLASSES)])                                 # [1, T, 248]
    if extra_rows:
        # Frame-position offsets of the output: the fitting rows.
        t = g.node("Gather", [g.node("Shape", ["speech"]), g.init("one_i", np.array(1, np.int64))], axis=0)
        frames = g.node("Range", [g.init("zero_i", np.array(0, np.int64)), t, g.init("step", np.array(1, np.int64))])
        table = g.floats("frame_offsets", [extra_rows, m.VAD_CLASSES], 0.02)
        out = g.node("Add", [out, g.node("Gather", [table, g.rows_of(extra_rows, frames)], axis=0)])
    # What the fixture answers: the silence probability from the loudest feature value.
    loudest = g.node("ReduceMax", ["speech"], axes=[2], keepdims=1)
    margin = g.node("Sub", [g.init("level", np.array(m.VAD_SPEECH_LEVEL, np.float32)), loudest])
    p_sil = g.node("Sigmoid", [g.node("Mul", [margin, g.init("slope", np.array(8.0, np.float32))])])
    p_speech = g.node("Sub", [g.init("one_f", np.array(1.0, np.float32)), p_sil])
    two = g.node("Concat", [p_sil, p_speech], axis=2)
    pads = g.init("pads", np.array([0, 0, 0, 0, 0, m.VAD_CLASSES - 2], np.int64))
    g.whisper(g.node("Pad", [two, pads], mode="constant"), out, 1e-6)
    g.nodes[-1].output[0] = "logits"
    cache_shape = [1, p["proj"], p["lorder"] - 1, 1]
    inputs = [helper.make_tensor_value_info("speech", TensorProto.FLOAT, [1, "T", p["features"]])]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T", m.VAD_CLASSES])]
    for i in range(p["blocks"]):
        inputs.append(helper.make_tensor_value_info(f"in_cache{i}", TensorProto.FLOAT, cache_shape))
        outputs.append(helper.make_tensor_value_info(f"out_cache{i}", TensorProto.FLOAT, cache_shape))
        g.node("Identity", [f"in_cache{i}"], [f"out_cache{i}"])
    return serialise(g, "fsmn_vad", inputs, outputs, doc)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    home = argv[1]
    for model_id in (m.ZH_ID, m.PUNC_ID, m.VAD_ID):
        m.write_model_folder(home, model_id, exact_sizes=True)
    vocab = m.bench_tokens()
    zh = m.model_dir(home, m.ZH_ID)
    sizes = m.EXACT_SIZES
    m.write_text(os.path.join(zh, "tokens.json"), m.tokens_json(vocab), sizes[m.ZH_ID]["tokens.json"],
                 m.FILLERS["json"])
    models = [
        (m.ZH_ID, lambda rows, doc: paraformer(vocab, m.ZH_PATTERN, rows, doc), 4 * PARAFORMER["hidden"]),
        (m.PUNC_ID, punctuation, 4 * PUNCTUATION["hidden"]),
        (m.VAD_ID, vad, 4 * m.VAD_CLASSES),
    ]
    for model_id, build, row_bytes in models:
        data = fit(build, sizes[model_id]["model_quant.onnx"], row_bytes)
        m.write_bytes(os.path.join(m.model_dir(home, model_id), "model_quant.onnx"), data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
