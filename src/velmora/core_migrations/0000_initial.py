from velmora.migration import migrations
from velmora_utils.models.enums import SchemaTypes


class Migration(migrations.Migration):
    operations = [
        migrations.CreateClass(
            schema_type=SchemaTypes.CORE,
            class_name="Setting",
            new_schema={
                "title": "Setting",
                "properties": {"key": {"type": "string"}, "value": {"type": "string"}},
                "required": ["key"],
            },
        ),
    ]
